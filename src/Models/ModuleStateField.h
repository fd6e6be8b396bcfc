#pragma once

// The one way a module state object stores a field: a changed value is stored, then the field's
// own signal and the object's `changed` signal go out, in that order. An equal value is not
// stored again and sends nothing, so two editors that mirror each other settle after one
// exchange.

#include <utility>

namespace kivo::ModuleStateField {

template <typename Owner, typename T, typename U>
bool assign(Owner* owner, T& field, U&& value, void (Owner::*fieldSignal)()) {
    if (field == value) return false;
    field = std::forward<U>(value);
    (owner->*fieldSignal)();
    owner->changed();
    return true;
}

// A copy of `value` with `edit` applied: an edit in place becomes one store of the whole record.
template <typename T, typename Edit>
T edited(const T& value, const Edit& edit) {
    T copy = value;
    edit(copy);
    return copy;
}

// The logo image as the settings record holds it: none for the built-in logo (an empty path
// included), else the path.
template <typename Path>
Path settingsLogoPath(const Path& chosen) {
    if (!chosen || chosen->isEmpty()) return {};
    return chosen;
}

// Chooses the logo image (or none) in one step: `objectPath` takes the path (or ""),
// `settingsPath` the path (or none, see settingsLogoPath). Each field that changed sends its own
// signal, the path's first, then `changed` goes out once.
template <typename Owner, typename Path>
void assignLogo(Owner* owner, typename Path::value_type& objectPath, Path& settingsPath, const Path& chosen,
                void (Owner::*pathSignal)(), void (Owner::*settingsSignal)()) {
    const Path newSettingsPath = settingsLogoPath(chosen);
    const auto newObjectPath = newSettingsPath.value_or(typename Path::value_type());
    const bool pathChanged = objectPath != newObjectPath;
    const bool settingsPathChanged = settingsPath != newSettingsPath;
    objectPath = newObjectPath;
    settingsPath = newSettingsPath;
    if (pathChanged) (owner->*pathSignal)();
    if (settingsPathChanged) (owner->*settingsSignal)();
    if (pathChanged || settingsPathChanged) owner->changed();
}

}  // namespace kivo::ModuleStateField
