#pragma once

// What the shell's stage shows for each mode: one table from the mode to the maker of its view.
// A mode whose view is not built yet shows its placeholder card. Adding a view is one line in the
// table (ModeStage.cpp).

#include "Models/AppMode.h"

class QWidget;

namespace kivo {

class AppChromeState;
class DesktopServices;
class UserDefaults;
class VideoLibraryViewModel;
struct ModuleInspectorStates;

// The long-lived objects a mode view may use.
struct ModeViewContext {
    VideoLibraryViewModel& joinModel;
    AppChromeState& chrome;
    ModuleInspectorStates& moduleStates;
    UserDefaults& defaults;
    DesktopServices& services;
};

namespace ModeStage {

// A new view for `mode` (thumb and faceFind share the thumb view; the two watermark modes each
// get their own).
QWidget* makeView(AppMode mode, const ModeViewContext& context, QWidget* parent);
// Whether the mode has its real view (not the placeholder card).
bool hasView(AppMode mode);

}  // namespace ModeStage

}  // namespace kivo
