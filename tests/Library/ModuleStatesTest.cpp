// test-label: unit
#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace kivo;

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// global namespace beside QString. The quotes make an empty string or a trailing space visible
// when a comparison fails.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

TEST(ModuleStates, StartWithTheirOwnStatusAndExpansionFlags) {
    WatermarkModuleState watermark;
    EXPECT_EQ(watermark.statusText(), "Drop a video");
    EXPECT_EQ(watermark.settings(), WatermarkSettings());
    EXPECT_EQ(watermark.logoSourcePath(), "");
    // inputURL, sourceInfo and errorMessage are tested for presence, while an unset logo path on
    // the object is an empty string.
    EXPECT_FALSE(watermark.inputURL());
    EXPECT_FALSE(watermark.sourceInfo());
    EXPECT_EQ(watermark.progress(), 0);
    EXPECT_FALSE(watermark.isProcessing());
    EXPECT_FALSE(watermark.errorMessage());

    OptimizeModuleState optimize;
    EXPECT_EQ(optimize.statusText(), "Drop videos to optimize");
    EXPECT_EQ(optimize.settings(), VideoOptimizer::Settings());
    EXPECT_FALSE(optimize.isSettingsExpanded());
    EXPECT_FALSE(optimize.isLogsExpanded());
    EXPECT_TRUE(optimize.stats().empty());

    IntroOutroModuleState introOutro;
    EXPECT_EQ(introOutro.statusText(), "Drop videos to add intro/outro logo");
    EXPECT_EQ(introOutro.settings(), IntroOutroOverlaySettings());
    // Here intro/outro differs from optimize, whose settings section starts collapsed.
    EXPECT_TRUE(introOutro.isSettingsExpanded());
    EXPECT_TRUE(introOutro.results().empty());
    EXPECT_EQ(introOutro.logoSourcePath(), "");
}

TEST(ModuleStates, InPlaceSettingsEditSendsOneChangeAndKeepsTheOtherMembers) {
    WatermarkModuleState state;
    QSignalSpy settingsSpy(&state, &WatermarkModuleState::settingsChanged);
    QSignalSpy changedSpy(&state, &WatermarkModuleState::changed);
    // Held by value, so the edit below cannot alter the baseline it is compared with.
    const WatermarkSettings before = state.settings();

    // The callback edits the settings in place. One call has to end in one settingsChanged and one
    // changed, however many members the callback touches.
    state.updateSettings([](WatermarkSettings& s) { s.appearance.opacity = 0.5; });

    EXPECT_EQ(settingsSpy.count(), 1);
    EXPECT_EQ(changedSpy.count(), 1);
    WatermarkSettings expected = before;
    expected.appearance.opacity = 0.5;
    EXPECT_EQ(state.settings(), expected);

    // The same value again is no change: mirroring editors settle.
    state.updateSettings([](WatermarkSettings& s) { s.appearance.opacity = 0.5; });
    // Both routes, the in-place edit and the whole-value setter, compare with the current settings
    // before signalling. Without that check, two editors bound to the same state could keep
    // triggering each other.
    state.setSettings(expected);
    EXPECT_EQ(settingsSpy.count(), 1);
    EXPECT_EQ(changedSpy.count(), 1);

    OptimizeModuleState optimize;
    QSignalSpy optimizeSpy(&optimize, &OptimizeModuleState::settingsChanged);
    optimize.updateSettings([](VideoOptimizer::Settings& s) { s.minimumVisualQuality = 0.99; });
    EXPECT_EQ(optimizeSpy.count(), 1);
    EXPECT_EQ(optimize.settings().minimumVisualQuality, 0.99);
    // Compared with a freshly built Settings rather than a literal, so the check still holds if
    // the default changes.
    EXPECT_EQ(optimize.settings().minimumSizeMB, VideoOptimizer::Settings().minimumSizeMB);

    IntroOutroModuleState introOutro;
    QSignalSpy introSpy(&introOutro, &IntroOutroModuleState::settingsChanged);
    introOutro.updateSettings([](IntroOutroOverlaySettings& s) { s.marginPercent = 7; });
    EXPECT_EQ(introSpy.count(), 1);
    EXPECT_EQ(introOutro.settings().duration, IntroOutroOverlaySettings().duration);
}

// The lambdas run inside the setters, so the list records the exact order of emission. A listener
// on the general signal can rely on the specific one having gone out already.
TEST(ModuleStates, EachRunFieldSignalsItselfThenTheObject) {
    OptimizeModuleState state;
    QStringList order;
    QObject::connect(&state, &OptimizeModuleState::progressChanged, [&] { order << "progress"; });
    QObject::connect(&state, &OptimizeModuleState::isProcessingChanged, [&] { order << "isProcessing"; });
    QObject::connect(&state, &OptimizeModuleState::statsChanged, [&] { order << "stats"; });
    QObject::connect(&state, &OptimizeModuleState::changed, [&] { order << "changed"; });

    state.setProgress(0.25);
    state.setIsProcessing(true);
    state.setIsProcessing(true);
    VideoOptimizer::Result result;
    result.inputURL = "/videos/a.mp4";
    state.setStats({result});
    // The same result object is passed again, so the new list equals the stored one and nothing is
    // sent.
    state.setStats({result});

    // Five setter calls leave three pairs: the second setIsProcessing(true) and the second
    // setStats add nothing.
    EXPECT_EQ(order, QStringList({"progress", "changed", "isProcessing", "changed", "stats", "changed"}));
    EXPECT_EQ(state.progress(), 0.25);
}

// The object's logo path and its settings' logo path always name the same image.
template <typename State>
void checkLogoInvariant(const char* name) {
    // The checks below run for two state types; the trace puts the type's label into a failure
    // message.
    SCOPED_TRACE(name);
    State state;
    QSignalSpy changedSpy(&state, &State::changed);
    QSignalSpy pathSpy(&state, &State::logoSourcePathChanged);
    QSignalSpy settingsSpy(&state, &State::settingsChanged);

    // The two expected paths differ in how they say "no logo": the object uses an empty string,
    // the settings use an absent optional.
    struct Case {
        std::optional<QString> chosen;
        QString objectPath;
        std::optional<QString> settingsPath;
    };
    // Each pick differs from the state left by the one before, so each must signal. The last row
    // follows a real path and passes an empty string, which has to be stored as no logo, not as a
    // present but empty path.
    const Case cases[] = {
        {QString("/logos/mark.png"), "/logos/mark.png", QString("/logos/mark.png")},
        {std::nullopt, "", std::nullopt},
        {QString("/logos/other.png"), "/logos/other.png", QString("/logos/other.png")},
        {QString(""), "", std::nullopt},
    };
    int step = 0;
    for (const Case& c : cases) {
        state.setLogo(c.chosen);
        ++step;
        EXPECT_EQ(state.logoSourcePath(), c.objectPath) << step;
        EXPECT_EQ(state.settings().logoSourcePath, c.settingsPath) << step;
        // The spies are never cleared, so their counts run along with step. A setter that wrote
        // the two paths as separate changes would reach 2 at step 1.
        EXPECT_EQ(changedSpy.count(), step) << "one change per pick";
        EXPECT_EQ(pathSpy.count(), step);
        EXPECT_EQ(settingsSpy.count(), step);
    }
    // Picking nothing again changes nothing.
    state.setLogo(std::nullopt);
    // The last case already left no logo, so the count stays at 4.
    EXPECT_EQ(changedSpy.count(), step);
}

TEST(ModuleStates, LogoPickWritesBothPathsInOneStep) {
    checkLogoInvariant<WatermarkModuleState>("watermark");
    checkLogoInvariant<IntroOutroModuleState>("intro/outro");
}

TEST(ModuleStates, LogoPickLeavesTheOtherSettingsAlone) {
    IntroOutroModuleState state;
    // Sets a duration other than the default, so a logo pick that rebuilt the settings from
    // defaults would show up below.
    state.updateSettings([](IntroOutroOverlaySettings& s) { s.duration = 8; });
    state.setLogo(QString("/logos/mark.png"));
    EXPECT_EQ(state.settings().duration, 8);
    state.setLogo(std::nullopt);
    EXPECT_EQ(state.settings().duration, 8);
}
