/*
 * Builds the inspector's setup card for the selected mode, and the runtime block that ends the
 * cards of the modes with a module state. makeModuleInspector picks the mode, a build function
 * adds rows, and each row that can change registers a step that reads its value again from the
 * state or the settings store. An edit travels from the row's signal into that state or store, and
 * comes back through SetupCard::refresh, so the stored value decides what is shown. The rows hold
 * references to the states, the store and the services, so those have to outlive the card.
 */
#include "Views/Inspector/InspectorSetupCards.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Library/EncodeModuleState.h"
#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/Inspector/InspectorRows.h"
#include "Views/Inspector/InspectorRuntime.h"
#include "Views/Shell/DesktopServices.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo {

namespace {

// The HexArgb form keeps the colour's alpha, which the plain "#rrggbb" name would drop; a
// half-transparent white reads "color: #80ffffff;".
QString colourStyle(const QColor& colour) { return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)); }

// A setup card: the cluster with its rows, each row with the step that shows the current value
// again. `refresh` runs every step; the cards call it when what they show changes.
class SetupCard : public InspectorCluster {
public:
    // The base class is initialised before `compact`, so its arguments use the parameter
    // `isCompact`; the member does not hold a value yet at that point.
    SetupCard(AppMode mode, bool isCompact, QWidget* parent)
        : InspectorCluster(inspectorCardTitles(mode, isCompact).title, inspectorCardTitles(mode, isCompact).subtitle,
                           isCompact, parent),
          compact(isCompact) {}

    // Hands the row back with its own type, so the caller can connect its signals. A row whose
    // text never changes passes no `show`; the empty function is not stored, because calling it in
    // `refresh` would throw std::bad_function_call.
    template <typename Row>
    Row* add(Row* row, std::function<void()> show = {}) {
        addRow(row);
        if (show) refreshers_.push_back(std::move(show));
        return row;
    }
    void onRefresh(std::function<void()> show) { refreshers_.push_back(std::move(show)); }
    void refresh() {
        // The steps run in the order the rows were added. Each captures its row as a plain
        // pointer, so a row has to stay in the card for as long as `refresh` can be called.
        for (const auto& show : refreshers_) show();
    }

    const bool compact;

private:
    std::vector<std::function<void()>> refreshers_;
};

// Follows every change of a module state while the card lives, except a change of a run's log
// lines alone (the card shows none; a running batch adds thousands). A field's own signal comes just
// before `changed`.
template <typename State>
void follow(SetupCard* card, State& state) {
    // The flag is shared by both handlers below and lives as long as their connections, which end
    // with the card because it is the context object of both.
    auto logOnly = std::make_shared<bool>(false);
    // Only a state built on ModeRunState has the log signal. For another type this branch is not
    // compiled, the flag stays false and each `changed` refreshes the card.
    if constexpr (std::is_base_of_v<ModeRunState, State>) {
        QObject::connect(&state, &ModeRunState::logLinesChanged, card, [logOnly] { *logOnly = true; });
    }
    QObject::connect(&state, &State::changed, card, [card, logOnly] {
        // Reads the flag and clears it in one step. A new log line sets it to true, the `changed`
        // that follows finds true, leaves false behind and skips the refresh; the next `changed`
        // without a log line finds false and refreshes. If the flag were not cleared, one log line
        // would stop the card from following the state for good.
        if (std::exchange(*logOnly, false)) return;
        card->refresh();
    });
}

// ---- rows over a module state's settings ---------------------------------------------------

template <typename State>
using SettingsOf = std::decay_t<decltype(std::declval<State&>().settings())>;

// Adds a menu over a list of enum values. `selection` reads the current value from the settings
// and `store` writes the chosen one, so the same code serves any field. The row works with titles
// and positions only; the position is turned back into a value through `items`.
template <typename State, typename Item>
void addMenuRow(SetupCard* card, State& state, const QString& title, const std::vector<Item>& items,
                std::function<Item(const SettingsOf<State>&)> selection,
                std::function<void(SettingsOf<State>&, Item)> store) {
    QStringList titles;
    // The parameter `title` hides the functions of that name here, so the call has to be
    // qualified.
    for (Item item : items) titles << kivo::title(item);
    auto* row = new InspectorMenuRow(title, titles, kivo::title(selection(state.settings())));
    // `items` and `store` are copied into the handler, since it runs long after this function has
    // returned and the caller's vector may be a temporary. The state is held by reference, so the
    // edit reaches the real settings.
    QObject::connect(row, &InspectorMenuRow::chosen, row, [&state, items, store](int index) {
        const Item chosen = items.at(std::size_t(index));
        state.updateSettings([&](auto& settings) { store(settings, chosen); });
    });
    card->add(row, [row, &state, selection] { row->setSelectionTitle(kivo::title(selection(state.settings()))); });
}

// Works like addMenuRow, but the choice row is told its selection as an index instead of a title,
// and the titles come from VideoOptimizer.
template <typename State, typename Item>
void addChoiceRow(SetupCard* card, State& state, const QString& title, const std::vector<Item>& items,
                  std::function<Item(const SettingsOf<State>&)> selection,
                  std::function<void(SettingsOf<State>&, Item)> store) {
    QStringList titles;
    for (Item item : items) titles << VideoOptimizer::title(item);
    // Finds the position of a value in the list, or -1 when the list does not hold it. With three
    // items, the value stored last in the list gives 2. The list is copied in, because the refresh
    // step keeps using this function.
    const auto indexOf = [items](Item item) {
        const auto it = std::find(items.begin(), items.end(), item);
        return it == items.end() ? -1 : int(it - items.begin());
    };
    auto* row = new InspectorChoiceRow(title, titles, indexOf(selection(state.settings())));
    QObject::connect(row, &InspectorChoiceRow::chosen, row, [&state, items, store](int index) {
        const Item chosen = items.at(std::size_t(index));
        state.updateSettings([&](auto& settings) { store(settings, chosen); });
    });
    card->add(row, [row, &state, selection, indexOf] { row->setSelectedIndex(indexOf(selection(state.settings()))); });
}

// Adds a text field driven by a rule, which supplies the title, format, suffix and the way the
// number is read from the settings. The rule is copied into both handlers, so the caller may pass
// one from a temporary list.
template <typename State, typename Settings>
void addNumberRow(SetupCard* card, State& state, const InspectorNumberRowRule<Settings>& rule) {
    auto* row = new InspectorNumberRow(rule.title, rule.format, rule.suffix, rule.shown(state.settings()));
    QObject::connect(row, &InspectorNumberRow::committed, row, [row, &state, rule](const QString& text) {
        commitNumberRowText(state, rule, text);
        // Also when nothing was stored (a clamp to the value already held, or text that is not a
        // number), the field goes back to the stored value.
        row->setValue(rule.shown(state.settings()));
    });
    card->add(row, [row, &state, rule] { row->setValue(rule.shown(state.settings())); });
}

// Adds a switch for one bool of the settings, named by a pointer to member; the same pointer
// serves to read the first value, store a change and refresh.
template <typename State>
void addToggleRow(SetupCard* card, State& state, const QString& title,
                  bool SettingsOf<State>::*field) {
    auto* row = new InspectorToggleRow(title, state.settings().*field);
    QObject::connect(row, &InspectorToggleRow::switched, row, [row, &state, field](bool on) {
        state.updateSettings([&](auto& settings) { settings.*field = on; });
        // Reads the value back after the update instead of trusting `on`, so the switch shows what
        // the state holds even if the update left the field as it was.
        row->setOn(state.settings().*field);
    });
    card->add(row, [row, &state, field] { row->setOn(state.settings().*field); });
}

// Adds the row that shows the state's logo path, or `emptyText` through logoRowValue, and opens
// the image picker. The picker's answer goes to the state alone; the row's text follows in the
// refresh step.
template <typename State>
void addLogoRow(SetupCard* card, State& state, DesktopServices& services, const QString& emptyText) {
    auto* row = new InspectorSourceRow(QStringLiteral("Logo"), logoRowValue(state.logoSourcePath(), emptyText),
                                       QStringLiteral("Pick logo"));
    QObject::connect(row, &InspectorSourceRow::activated, row, [row, &state, &services] {
        // The state outlives the card; a cancel clears the logo chosen before.
        pickImage(services, row->window(), [&state](std::optional<QString> path) { state.setLogo(path); });
    });
    card->add(row, [row, &state, emptyText] { row->setValue(logoRowValue(state.logoSourcePath(), emptyText)); });
}

// The block is created empty and gets its texts from the refresh step, so it shows the state's
// real status only after the first `refresh` of the card.
template <typename State>
void addRuntimeBlock(SetupCard* card, State& state) {
    auto* block = new InspectorRuntimeBlock(card->compact);
    card->add(block, [block, &state] {
        block->setRuntime(state.statusText(), state.progress(), state.isProcessing(), state.errorMessage());
    });
}

// The "Results" heading and one summary row for each of the first four results; nothing when
// there are none. Rebuilt only when the rows' texts change.
void addResultsList(SetupCard* card, std::function<std::vector<std::pair<QString, QString>>()> entries) {
    // The list is added to the card once and stays there. Only its children are replaced, which
    // keeps its place among the rows and keeps the pointers captured below usable.
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // None until the first build.
    auto shown = std::make_shared<std::optional<std::vector<std::pair<QString, QString>>>>();
    auto rebuild = [list, column, entries, shown] {
        std::vector<std::pair<QString, QString>> rows = entries();
        // The cut comes before the comparison, so results beyond the fourth cause no rebuild:
        // going from six results to seven leaves the same four texts and returns at the next line.
        if (rows.size() > 4) rows.resize(4);
        // `shown` is empty until the first run, so an empty first list still goes on to hide the
        // widget. Later an empty list equals the stored empty one and returns here.
        if (*shown && **shown == rows) return;
        *shown = rows;
        // takeAt only removes the item from the layout. The widget and the layout item are
        // separate objects, and both have to be deleted, or the old rows would stay on the list
        // under the new ones.
        while (QLayoutItem* item = column->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        list->setHidden(rows.empty());
        if (rows.empty()) return;
        auto* heading = new QLabel(QStringLiteral("Results"));
        heading->setFont(DesignPainting::font(12, QFont::DemiBold));
        heading->setStyleSheet(colourStyle(VedeTheme::textSecondary()));
        column->addWidget(heading);
        for (const auto& [title, value] : rows) column->addWidget(new InspectorSummaryRow(title, value));
    };
    card->add(list, rebuild);
}

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

// Gives both sizes in compact form with an arrow between them, the size before the run first.
QString sizeChange(std::int64_t before, std::int64_t after) {
    return formatCompactBytes(before) + QStringLiteral(" -> ") + formatCompactBytes(after);
}

// ---- the cards -----------------------------------------------------------------------------

void addSummaryRows(SetupCard* card, std::initializer_list<std::pair<const char*, const char*>> rows) {
    // These rows get no refresh step, so they suit only text that is fixed for the life of the
    // card.
    for (const auto& [title, value] : rows)
        card->add(new InspectorSummaryRow(QString::fromUtf8(title), QString::fromUtf8(value)));
}

// Serves both watermark modes over the same state, so placement and logo are shared between them.
// `hidden` picks the number rows, which of the two smart optimize fields the switch edits, and the
// text of the output row.
void buildWatermarkCard(SetupCard* card, WatermarkModuleState& state, DesktopServices& services, bool hidden) {
    using Settings = WatermarkSettings;
    // The template arguments are written out because a lambda is not a std::function, and the
    // compiler could not deduce the item type from it.
    addMenuRow<WatermarkModuleState, WatermarkPlacement>(
        card, state, QStringLiteral("Placement"), allWatermarkPlacements(),
        [](const Settings& s) { return s.appearance.placement; },
        [](Settings& s, WatermarkPlacement placement) { s.appearance.placement = placement; });
    for (const auto& rule : hidden ? watermarkHiddenNumberRows() : watermarkFullNumberRows())
        addNumberRow(card, state, rule);
    addLogoRow(card, state, services, watermarkBuiltInLogoText());
    if (hidden) {
        addToggleRow(card, state, QStringLiteral("Smart optimize (Hidden)"), &Settings::hiddenSmartOptimizeEnabled);
        addSummaryRows(card, {{"Output", "Segment pipeline + fallback"}});
    } else {
        addToggleRow(card, state, QStringLiteral("Smart optimize (Full)"), &Settings::fullSmartOptimizeEnabled);
        addSummaryRows(card, {{"Output", "Fast ffmpeg export"}});
    }
    addRuntimeBlock(card, state);
    // This only connects the signals; the first values come from the `refresh` at the end of
    // makeModuleInspector.
    follow(card, state);
}

// The rows appear in the order of the calls below, so the number rows are placed one by one
// between the menus instead of in a loop.
void buildIntroOutroCard(SetupCard* card, IntroOutroModuleState& state, DesktopServices& services) {
    using Settings = IntroOutroOverlaySettings;
    // The rows are picked by position: 0 goes above the logo size, 1 and 2 go below the position
    // menu. A change of the order in introOutroNumberRows would move the fields here without any
    // compile error.
    const auto numbers = introOutroNumberRows();  // Duration, Opacity, Margin
    addToggleRow(card, state, QStringLiteral("Enable overlay"), &Settings::isEnabled);
    addLogoRow(card, state, services, introOutroNoLogoText());
    addNumberRow(card, state, numbers.at(0));
    addMenuRow<IntroOutroModuleState, IntroOutroLogoSize>(
        card, state, QStringLiteral("Logo size"), allIntroOutroLogoSizes(), [](const Settings& s) { return s.size; },
        [](Settings& s, IntroOutroLogoSize size) { s.size = size; });
    addMenuRow<IntroOutroModuleState, IntroOutroLogoPosition>(
        card, state, QStringLiteral("Position"), allIntroOutroLogoPositions(),
        [](const Settings& s) { return s.position; },
        [](Settings& s, IntroOutroLogoPosition position) { s.position = position; });
    addNumberRow(card, state, numbers.at(1));
    addNumberRow(card, state, numbers.at(2));
    addMenuRow<IntroOutroModuleState, IntroOutroOutputMode>(
        card, state, QStringLiteral("Output"), allIntroOutroOutputModes(),
        [](const Settings& s) { return s.outputMode; },
        [](Settings& s, IntroOutroOutputMode mode) { s.outputMode = mode; });
    addRuntimeBlock(card, state);
    // Collects all results on each refresh; addResultsList does the cutting to four and the
    // comparison.
    addResultsList(card, [&state] {
        std::vector<std::pair<QString, QString>> rows;
        for (const IntroOutroOverlayResult& result : state.results())
            rows.emplace_back(fileName(result.inputURL), sizeChange(result.originalSize, result.outputSize));
        return rows;
    });
    follow(card, state);
}

// The mode, quality and output choices are enum rows and go through addChoiceRow. The minimum
// visual quality is a plain number with a list of options, so its menu is wired by hand.
void buildOptimizeCard(SetupCard* card, OptimizeModuleState& state) {
    using Settings = VideoOptimizer::Settings;
    addChoiceRow<OptimizeModuleState, VideoOptimizer::Mode>(
        card, state, QStringLiteral("Mode"), VideoOptimizer::allModes(), [](const Settings& s) { return s.mode; },
        [](Settings& s, VideoOptimizer::Mode mode) { s.mode = mode; });
    addChoiceRow<OptimizeModuleState, VideoOptimizer::QualityPreset>(
        card, state, QStringLiteral("Quality"), VideoOptimizer::allQualityPresets(),
        [](const Settings& s) { return s.preset; },
        [](Settings& s, VideoOptimizer::QualityPreset preset) { s.preset = preset; });
    addChoiceRow<OptimizeModuleState, VideoOptimizer::OutputPolicy>(
        card, state, QStringLiteral("Output"), VideoOptimizer::allOutputPolicies(),
        [](const Settings& s) { return s.outputPolicy; },
        [](Settings& s, VideoOptimizer::OutputPolicy policy) { s.outputPolicy = policy; });
    for (const auto& rule : optimizeNumberRows()) addNumberRow(card, state, rule);

    QStringList qualityTitles;
    for (const QualityOption& option : minimumVisualQualityOptions()) qualityTitles << option.displayText();
    // Builds the title from the stored number itself, not from a search in the options, so a
    // stored value that is not among them still gets a title.
    const auto qualityTitle = [&state] { return QualityOption{state.settings().minimumVisualQuality}.displayText(); };
    auto* quality = new InspectorMenuRow(QStringLiteral("Minimum visual quality"), qualityTitles, qualityTitle());
    QObject::connect(quality, &InspectorMenuRow::chosen, quality, [&state](int index) {
        // The index counts in the same list the titles were made from, so both have to keep the
        // same order. `at` throws on an index outside the list.
        const double value = minimumVisualQualityOptions().at(std::size_t(index)).value;
        state.updateSettings([value](Settings& s) { s.minimumVisualQuality = value; });
    });
    card->add(quality, [quality, qualityTitle] { quality->setSelectionTitle(qualityTitle()); });

    addToggleRow(card, state, QStringLiteral("Fast start"), &Settings::useFastStart);
    addToggleRow(card, state, QStringLiteral("Copy AAC audio"), &Settings::allowCopyAudio);
    addRuntimeBlock(card, state);
    addResultsList(card, [&state] {
        std::vector<std::pair<QString, QString>> rows;
        for (const VideoOptimizer::Result& result : state.stats())
            rows.emplace_back(fileName(result.inputURL), sizeChange(result.originalSize, result.optimizedSize));
        return rows;
    });
    follow(card, state);
}

// Any mode other than Thumb gets the fixed face-first text. For Thumb the text follows the
// selection profile, and only the adult profile adds the title of its own preset.
QString contactSheetPresetText(AppMode mode) {
    namespace Base = VideoContactSheetExporterBase;
    if (mode != AppMode::thumb) return QStringLiteral("Face-first 3x3");
    switch (Base::thumbSelectionProfile()) {
    case Base::ThumbSelectionProfile::thumb: return QStringLiteral("Thumb");
    case Base::ThumbSelectionProfile::face: return QStringLiteral("Face");
    case Base::ThumbSelectionProfile::adult: return QStringLiteral("Adult / ") + Base::title(Base::adultModePreset());
    }
    // Reached only if the profile holds a value outside the enumerators. Without a `default` in
    // the switch, the compiler can still warn when a new profile is added.
    return QStringLiteral("Thumb");
}

// Thumb and Face Find edit the same two keys, so a grid or quality set in one card is also the
// value of the other. There is no module state here; the settings store plays that part.
void buildContactSheetCard(SetupCard* card, AppMode mode, UserDefaults& defaults) {
    using namespace InspectorSetupKeys;
    // Both functions read the store on each call and fall back to the default when the key has no
    // value. The rows below keep copies of them, so each refresh shows the current setting.
    const auto gridSide = [&defaults] { return defaults.intValue(thumbGridSideCount, defaultThumbGridSideCount); };
    const auto quality = [&defaults] { return defaults.doubleValue(thumbExportQuality, defaultThumbExportQuality); };
    const bool thumb = mode == AppMode::thumb;
    card->add(new InspectorSummaryRow(QStringLiteral("Mode"), thumb ? QStringLiteral("Thumb") : QStringLiteral("Face Find")));
    card->add(new InspectorSummaryRow(QStringLiteral("Preset"), contactSheetPresetText(mode)));
    auto* grid = new InspectorSummaryRow(QStringLiteral("Grid"), gridPresetTitle(gridSide()));
    card->add(grid, [grid, gridSide] { grid->setValue(gridPresetTitle(gridSide())); });
    addSummaryRows(card, {{"Batch", "Multiple clips"}, {"Output", "Contact sheet export"}});

    auto* slider = new InspectorSliderRow(QStringLiteral("Quality"), qualityPercentText(quality()), quality(), 0.45, 0.98);
    card->add(slider, [slider, quality] { slider->display(quality(), qualityPercentText(quality())); });
    // The grid side appears twice, in the summary row above and in these presets. Both read
    // `gridSide`, so choosing 4 stores 4 and the refresh moves the two together.
    auto* presets = new InspectorPresetRow(QStringLiteral("Grid"), {2, 3, 4, 5}, gridSide());
    card->add(presets, [presets, gridSide] { presets->setSelection(gridSide()); });

    // The value is stored before the refresh, because the refresh reads it back from the store;
    // the other way round the slider would be set to the old quality.
    QObject::connect(slider, &VedeSliderCard::valueChanged, card, [card, &defaults](double value) {
        defaults.setValue(thumbExportQuality, value);
        card->refresh();
    });
    QObject::connect(presets, &InspectorPresetRow::optionChosen, card, [card, &defaults](int side) {
        defaults.setValue(thumbGridSideCount, side);
        card->refresh();
    });
    // Catches changes of the two keys made outside this card. Other keys of the store are passed
    // over, since none of the refreshed rows depends on them.
    QObject::connect(&defaults, &UserDefaults::valueChanged, card, [card](const QString& key) {
        if (key == thumbGridSideCount || key == thumbExportQuality) card->refresh();
    });
}

}  // namespace

// The status: on one line when it fits, else wrapped onto a second line at a word boundary (a
// first start's "Drop videos to add intro/outro logo" is read whole in the compact column); a
// status longer than two lines ends in "…".
class InspectorStatusLine : public WrappedTextLines {
public:
    explicit InspectorStatusLine(const QFont& font, QWidget* parent = nullptr)
        : WrappedTextLines(font, VedeTheme::textPrimary(), 2, parent) {}
};

InspectorCardTitles inspectorCardTitles(AppMode mode, bool isCompact) {
    // Chooses between the short and the long subtitle in one place. A mode with a single subtitle
    // passes it twice.
    const auto pick = [isCompact](const char* title, const char* compact, const char* wide) {
        return InspectorCardTitles{QString::fromUtf8(title), QString::fromUtf8(isCompact ? compact : wide)};
    };
    switch (mode) {
    case AppMode::join: return pick("Join inspector", "Canvas and order.", "Canvas and order decisions live here.");
    case AppMode::cut: return pick("Cut inspector", "Trim length.", "Trim length and export policy.");
    case AppMode::thumb:
        return pick("Thumb inspector", "Thumb, Face, or Adult preset is active.", "Thumb, Face, or Adult preset is active.");
    case AppMode::faceFind:
        return pick("Face Find inspector", "Face-first grid export with shared quality controls.",
                    "Face-first grid export with shared quality controls.");
    case AppMode::watermarkFull: return pick("Watermark inspector", "Full logo overlay.", "Full logo overlay only.");
    case AppMode::watermarkHidden:
        return pick("Hidden watermark inspector", "Burst timing.", "Burst timing and fast-path export.");
    case AppMode::introOutro:
        return pick("Intro/Outro inspector", "Logo timing.", "Logo timing and segment-safe pipeline.");
    case AppMode::optimize:
        return pick("Optimize inspector", "Smart gate and quality.", "Smart gate, quality protection, and stream tuning.");
    case AppMode::encode: return pick("Encode", "Hardware export.", "Hardware export and sequential queue.");
    }
    // Reached only for a value outside the enumerators, which then reads as Join.
    return pick("Join inspector", "Canvas and order.", "Canvas and order decisions live here.");
}

// Expects the objects behind `context` to outlive the card; the struct itself may go earlier,
// since the handlers refer to its members' targets.
QWidget* makeModuleInspector(const QString& selectedModeRaw, bool isCompact, InspectorContext& context,
                             QWidget* parent) {
    const AppMode mode = InspectorRuntime::selectedMode(selectedModeRaw);
    auto* card = new SetupCard(mode, isCompact, parent);
    switch (mode) {
    case AppMode::join:
        addSummaryRows(card, {{"Canvas", "Auto / Horizontal / Vertical"},
                              {"Order", "Auto sort + drag reorder"},
                              {"Safety", "Validate output before done"}});
        break;
    case AppMode::cut:
        addSummaryRows(card, {{"Cut length", "First 20 seconds"}, {"Batch", "One pass per file"}, {"Output", "Create cut copy"}});
        break;
    case AppMode::encode:
        // The encoder the chosen preset runs, as the engine logs it for each file.
        {
            auto* engine = new InspectorSummaryRow(QStringLiteral("Engine"), QString());
            // The row starts with an empty value and gets the encoder's name from this step, at
            // the first refresh and after each followed change of the state.
            card->add(engine, [engine, &state = context.encode] { engine->setValue(encoderName(state.preset())); });
            follow(card, context.encode);
        }
        addSummaryRows(card, {{"Queue", "Sequential"}, {"Output", "MP4"}});
        break;
    case AppMode::thumb:
    case AppMode::faceFind: buildContactSheetCard(card, mode, context.defaults); break;
    case AppMode::watermarkFull: buildWatermarkCard(card, context.watermark, context.services, false); break;
    case AppMode::watermarkHidden: buildWatermarkCard(card, context.watermark, context.services, true); break;
    case AppMode::introOutro: buildIntroOutroCard(card, context.introOutro, context.services); break;
    case AppMode::optimize: buildOptimizeCard(card, context.optimize); break;
    }
    // Has to come after the rows are added. It fills what was created empty: the encoder name, the
    // runtime block and the results list.
    card->refresh();
    return card;
}

// ---------------------------------------------------------------------------------------------

InspectorRuntimeBlock::InspectorRuntimeBlock(bool isCompact, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(isCompact ? 8 : 10);

    statusRow_ = new QHBoxLayout;
    statusRow_->setSpacing(10);
    status_ = new InspectorStatusLine(DesignPainting::font(isCompact ? 11 : 12, QFont::DemiBold));
    statusRow_->addWidget(status_, 1, Qt::AlignVCenter);
    column->addLayout(statusRow_);

    // The bar and the percentage sit in a widget of their own, so one setVisible hides both.
    progressRow_ = new QWidget;
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    bar_ = new QProgressBar;
    // A thousand steps let the bar move by tenths of a percent, finer than the number beside it.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    percent_ = new QLabel;
    percent_->setFont(DesignPainting::font(isCompact ? 9 : 10, QFont::Bold));
    percent_->setStyleSheet(colourStyle(VedeTheme::textSecondary()));
    // The fixed width keeps the bar's length steady while the text grows from one digit to three.
    percent_->setFixedWidth(isCompact ? 30 : 34);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress->addWidget(bar_, 1, Qt::AlignVCenter);
    progress->addWidget(percent_, 0, Qt::AlignVCenter);
    column->addWidget(progressRow_);

    // A failure's cause of any length (a path, ffmpeg's words) takes three lines at most and never
    // widens the column; the whole text is the tooltip.
    error_ = new WrappedTextLines(DesignPainting::font(isCompact ? 10 : 11, QFont::Medium), VedeTheme::danger(), 3);
    column->addWidget(error_);

    // Puts the new block into a complete resting state: a "Ready" chip, no progress row and no
    // error. After this `chip_` is not null.
    setRuntime(QString(), 0, false, std::nullopt);
}

void InspectorRuntimeBlock::setRuntime(const QString& status, double progress, bool isProcessing,
                                       const std::optional<QString>& errorMessage) {
    status_->setText(status);
    const QString chipValue = isProcessing ? QStringLiteral("Live") : QStringLiteral("Ready");
    // Setting the runtime happens often during a run, so the chip is replaced only when its word
    // changes. Deleting the old widget also takes it out of the row's layout, and the new one is
    // added at the end, right of the status.
    if (!chip_ || chipValue != chipValue_) {
        delete chip_;
        chip_ = new TinyChipView(QString(), chipValue);
        statusRow_->addWidget(chip_, 0, Qt::AlignVCenter);
        chipValue_ = chipValue;
    }
    progressRow_->setVisible(isProcessing);
    // The bar cannot show more than full or less than empty; the percentage shows the value as given.
    bar_->setValue(int(std::lround(InspectorRuntime::clampedProgress(progress) * 1000)));
    percent_->setText(InspectorRuntime::percentText(progress));
    error_->setText(errorMessage.value_or(QString()));
    // Visibility follows whether there is a message, not whether it has text, and errorText relies
    // on this to tell an empty message from none.
    error_->setVisible(errorMessage.has_value());
}

QString InspectorRuntimeBlock::status() const { return status_->text(); }
QStringList InspectorRuntimeBlock::statusLines() const { return status_->lines(status_->width()); }
// isHidden asks about the row's own setting. isVisible would also be false while the block or a
// parent has not been shown yet.
bool InspectorRuntimeBlock::isProgressShown() const { return !progressRow_->isHidden(); }
QString InspectorRuntimeBlock::percentText() const { return percent_->text(); }

std::optional<QString> InspectorRuntimeBlock::errorText() const {
    if (error_->isHidden()) return std::nullopt;
    return error_->text();
}

QStringList InspectorRuntimeBlock::errorLines() const { return error_->lines(error_->width()); }

QWidget* makeInspectorRuntimeBlock(const QString& status, double progress, bool isProcessing,
                                   const std::optional<QString>& errorMessage, bool isCompact, QWidget* parent) {
    auto* block = new InspectorRuntimeBlock(isCompact, parent);
    block->setRuntime(status, progress, isProcessing, errorMessage);
    return block;
}

}  // namespace kivo
