// test-label: unit
#include "Views/Inspector/InspectorRuntime.h"

#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include "support/ModuleResults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kivo;

// Checks how the inspector derives its phase, its status snapshot and its open tab from the
// selected mode and the three module states. The tests fill a States object through setters, pass
// its view with a mode name to InspectorRuntime, and compare the result with a table. Phase and
// snapshot are computed from the view on each call, while InspectorTabFollower keeps a tab between
// calls, so its test depends on the order of observe and select.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
namespace kivo {
// Has to stand in the namespace of InspectorPhase, because gtest finds PrintTo through the
// argument's type.
void PrintTo(InspectorPhase phase, std::ostream* os) { *os << title(phase).toStdString(); }
}  // namespace kivo

namespace {

using test::introOutroResult;
using test::optimizeResult;

// Owns one state per module, so each test or table case can start from defaults.
struct States {
    WatermarkModuleState watermark;
    OptimizeModuleState optimize;
    IntroOutroModuleState introOutro;
    // The states are QObjects and cannot be copied, so the view refers to these members and must
    // not outlive this object.
    InspectorModuleStates view() const { return {watermark, optimize, introOutro}; }
};

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(InspectorPhaseRule, ModesWithoutAStateStayInSetupWhateverTheStatesHold) {
    States states;
    // The states are set to running or full progress on purpose: a mode that wrongly read one of
    // them would leave setup.
    states.watermark.setIsProcessing(true);
    states.optimize.setProgress(1);
    states.introOutro.setIsProcessing(true);
    // "Optimize" with a capital and the empty string are in the list because mode names must match
    // exactly.
    for (const char* raw : {"join", "cut", "thumb", "faceFind", "encode", "", "Optimize", "nothing"}) {
        EXPECT_EQ(InspectorRuntime::selectedInspectorPhase(QString(raw), states.view()), InspectorPhase::setup) << raw;
    }
}

TEST(InspectorPhaseRule, WatermarkRunningBeatsDoneAndDoneReadsTheStatus) {
    struct Case {
        bool processing;
        double progress;
        const char* status;
        InspectorPhase expected;
    };
    // Running is decided first, so a full bar with "Finished" still reads as running. After that
    // either progress of at least 1 or the status text is enough for done: 0.99 with "Rendering"
    // stays in setup, 1.5 with an empty status is done. The text match ignores case, and NaN does
    // not count as full.
    const Case cases[] = {
        {false, 0, "Drop a video", InspectorPhase::setup},
        {false, 0.99, "Rendering", InspectorPhase::setup},
        {false, 1, "Rendering", InspectorPhase::done},
        {false, 1.5, "", InspectorPhase::done},
        {false, 0, "Finished", InspectorPhase::done},
        {false, 0, "Done with errors", InspectorPhase::done},
        {false, 0, "Undone", InspectorPhase::done},  // a plain substring test
        {false, 0, "ALL DONE", InspectorPhase::done},
        {false, notANumber, "Ready", InspectorPhase::setup},
        {true, 1, "Finished", InspectorPhase::running},
        {true, 0, "Rendering", InspectorPhase::running},
    };
    // Both watermark modes read the same state, so they share one table.
    for (const char* mode : {"watermarkFull", "watermarkHidden"}) {
        for (const Case& c : cases) {
            States states;
            states.watermark.setIsProcessing(c.processing);
            states.watermark.setProgress(c.progress);
            states.watermark.setStatusText(c.status);
            EXPECT_EQ(InspectorRuntime::selectedInspectorPhase(QString(mode), states.view()), c.expected)
                << mode << " / " << c.status << " / " << c.progress;
        }
    }
}

TEST(InspectorPhaseRule, OptimizeAndIntroOutroAreDoneWithOneResultOrFullProgress) {
    struct Case {
        bool processing;
        double progress;
        bool hasResult;
        const char* status;
        InspectorPhase expected;
    };
    // The result and the progress are tested apart: one result at progress 0 is done, and so is
    // progress 1 without a result. Half progress without a result stays in setup, and processing
    // outranks both.
    const Case cases[] = {
        {false, 0, false, "Finished", InspectorPhase::setup},  // status text does not count here
        {false, 0, true, "", InspectorPhase::done},
        {false, 1, false, "", InspectorPhase::done},
        {false, 0.5, false, "", InspectorPhase::setup},
        {true, 1, true, "", InspectorPhase::running},
    };
    for (const Case& c : cases) {
        // The same values go into both modules, so one table holds the two modes to the same rule.
        States states;
        states.optimize.setIsProcessing(c.processing);
        states.optimize.setProgress(c.progress);
        states.optimize.setStatusText(c.status);
        if (c.hasResult) states.optimize.setStats({optimizeResult("/in/a.mp4", "/in/a copy.mp4")});
        states.introOutro.setIsProcessing(c.processing);
        states.introOutro.setProgress(c.progress);
        states.introOutro.setStatusText(c.status);
        if (c.hasResult) states.introOutro.setResults({introOutroResult("/in/a.mp4", "/in/a logo.mp4")});
        EXPECT_EQ(InspectorRuntime::selectedInspectorPhase(u"optimize", states.view()), c.expected);
        EXPECT_EQ(InspectorRuntime::selectedInspectorPhase(u"introOutro", states.view()), c.expected);
    }
}

TEST(InspectorRuntimeSnapshot, EachModeReadsItsOwnStatusClampedProgressAndDetail) {
    // Each module gets its own status and progress, so a mode that reads the wrong module shows
    // up. Two results per list tell the last one from the first.
    States states;
    states.watermark.setStatusText("Rendering");
    states.watermark.setProgress(0.4);
    states.watermark.setInputURL(QString("/videos/holiday clip.mov"));
    states.optimize.setStatusText("Done with errors");
    states.optimize.setProgress(1.7);
    states.optimize.setStats({optimizeResult("/videos/first.mp4", "/videos/first copy.mp4"),
                              optimizeResult("/videos/last.mp4", "/videos/last copy.mp4")});
    states.introOutro.setStatusText("Finished");
    states.introOutro.setProgress(-0.2);
    states.introOutro.setResults({introOutroResult("/videos/a.mp4", "/videos/a logo.mp4"),
                                  introOutroResult("/videos/b.mp4", "/videos/b logo.mp4")});

    struct Case {
        const char* mode;
        InspectorRuntimeSnapshot expected;
    };
    // Progress is limited to 0 through 1, so 1.7 becomes 1 and -0.2 becomes 0. The detail is a
    // file name without its folder, and modes without a state get "Ready", 0 and no detail.
    const Case cases[] = {
        {"watermarkFull", {"Rendering", 0.4, QString("holiday clip.mov")}},
        {"watermarkHidden", {"Rendering", 0.4, QString("holiday clip.mov")}},
        // The optimize detail is the input of the last result, not the file it wrote.
        {"optimize", {"Done with errors", 1, QString("last.mp4")}},
        // The intro/outro detail is the written file of the last result.
        {"introOutro", {"Finished", 0, QString("b logo.mp4")}},
        {"join", {"Ready", 0, std::nullopt}},
        {"cut", {"Ready", 0, std::nullopt}},
        {"thumb", {"Ready", 0, std::nullopt}},
        {"faceFind", {"Ready", 0, std::nullopt}},
        {"encode", {"Ready", 0, std::nullopt}},
        {"no such mode", {"Ready", 0, std::nullopt}},
    };
    for (const Case& c : cases) {
        const InspectorRuntimeSnapshot snapshot = InspectorRuntime::inspectorRuntimeSnapshot(QString(c.mode), states.view());
        EXPECT_EQ(snapshot.status, c.expected.status) << c.mode;
        EXPECT_EQ(snapshot.progress, c.expected.progress) << c.mode;
        EXPECT_EQ(snapshot.detail, c.expected.detail) << c.mode;
    }
}

// Whether the last run had a failure is the run's own failed count: an error message that a later
// file of the run cleared leaves it failed, and an error message alone does not make it so.
TEST(InspectorRuntimeSnapshot, AFailureIsTheRunsFailedCountNotItsErrorMessage) {
    struct Case {
        const char* name;
        int failedCount;
        bool errorMessage;
        bool processing;
        bool failed;
    };
    // Failed needs a count above zero and a run that has ended: a count of 1 while processing is
    // still false. The error message is varied on its own to show that it has no say.
    const Case cases[] = {
        {"a failed file, its error still shown", 1, true, false, true},
        {"a failed file, its error cleared by the next file", 1, false, false, true},
        {"no failed file", 0, false, false, false},
        {"an error line without a failed file", 0, true, false, false},
        {"still running after a failed file", 1, false, true, false},
    };
    for (const char* mode : {"watermarkFull", "watermarkHidden", "optimize", "introOutro"}) {
        for (const Case& c : cases) {
            States states;
            // The list type is spelled out because the three pointers have different types, and
            // the compiler could not deduce a common one from the braces.
            for (ModeRunState* run : std::initializer_list<ModeRunState*>{&states.watermark, &states.optimize,
                                                                          &states.introOutro}) {
                run->setProgress(1);
                run->setIsProcessing(c.processing);
                run->setFailedCount(c.failedCount);
                if (c.errorMessage) run->setErrorMessage(QStringLiteral("b.mp4: no video track"));
            }
            EXPECT_EQ(InspectorRuntime::inspectorRuntimeSnapshot(QString(mode), states.view()).failed, c.failed)
                << mode << " / " << c.name;
        }
    }
    States states;
    states.watermark.setFailedCount(1);
    // The count sits in the watermark state, so a mode without a state must not pick it up.
    EXPECT_FALSE(InspectorRuntime::inspectorRuntimeSnapshot(u"encode", states.view()).failed) << "a mode it does not follow";
}

TEST(InspectorRuntimeSnapshot, NoInputOrResultGivesNoDetail) {
    States states;
    for (const char* mode : {"watermarkFull", "optimize", "introOutro"}) {
        // The detail is an optional, so this checks that it is absent and not an empty string.
        EXPECT_FALSE(InspectorRuntime::inspectorRuntimeSnapshot(QString(mode), states.view()).detail) << mode;
    }
    // An untouched state supplies its own first status; "Ready" is for modes without a state.
    EXPECT_EQ(InspectorRuntime::inspectorRuntimeSnapshot(u"optimize", states.view()).status, "Drop videos to optimize");
}

TEST(InspectorRuntimeSnapshot, ProgressClampAndPercentText) {
    struct Case {
        double progress;
        double clamped;
        const char* percent;
    };
    // The two functions treat the same input differently: 1.5 is clamped to 1 for the bar, but the
    // text still says "150%". The text rounds a half up, so 0.125 gives 12.5 and then "13%", and
    // -0.001 rounds to "0%" without a minus sign. NaN gives zero in both.
    const Case cases[] = {
        {0.424, 0.424, "42%"}, {0.125, 0.125, "13%"}, {1, 1, "100%"}, {1.5, 1, "150%"},
        {-0.3, 0, "-30%"},     {-0.001, 0, "0%"},     {0, 0, "0%"},   {notANumber, 0, "0%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InspectorRuntime::clampedProgress(c.progress), c.clamped) << c.progress;
        EXPECT_EQ(InspectorRuntime::percentText(c.progress), c.percent) << c.progress;
    }
    // Infinity cannot be turned into a whole percent, so it reads as zero, like NaN.
    EXPECT_EQ(InspectorRuntime::percentText(std::numeric_limits<double>::infinity()), "0%");
}

TEST(InspectorTab, FollowsModeAndPhaseChangesAndKeepsTheUsersPickBetween) {
    // The phase passed in does not open its tab; the tab starts on setup even though this phase is
    // done.
    InspectorTabFollower follower(u"optimize", InspectorPhase::done);
    EXPECT_EQ(follower.tab(), InspectorPhase::setup) << "the shell starts on setup";

    // The user opens the done tab while Join is in setup: it stands while nothing changes.
    follower.observe(u"join", InspectorPhase::setup);
    EXPECT_EQ(follower.tab(), InspectorPhase::setup);
    // A pick takes effect at once, and the next observe with the same mode and phase must leave it
    // alone.
    follower.select(InspectorPhase::done);
    follower.observe(u"join", InspectorPhase::setup);
    EXPECT_EQ(follower.tab(), InspectorPhase::done);

    // Smart Optimize (done) -> Cut -> back.
    follower.observe(u"optimize", InspectorPhase::done);
    EXPECT_EQ(follower.tab(), InspectorPhase::done);
    follower.observe(u"cut", InspectorPhase::setup);
    EXPECT_EQ(follower.tab(), InspectorPhase::setup);
    // Coming back counts as a mode change, so the tab takes the phase observed now and not one
    // kept from the earlier visit.
    follower.observe(u"optimize", InspectorPhase::done);
    EXPECT_EQ(follower.tab(), InspectorPhase::done);

    // A run starts: the derived phase moves the tab even though the user had picked setup.
    follower.select(InspectorPhase::setup);
    // The mode is the same, but the phase goes from done to running, and that alone overrides the
    // pick.
    follower.observe(u"optimize", InspectorPhase::running);
    EXPECT_EQ(follower.tab(), InspectorPhase::running);
    follower.select(InspectorPhase::setup);
    // Repeating the same pair, as can happen during a run, must not pull the user back to the
    // running tab.
    follower.observe(u"optimize", InspectorPhase::running);
    EXPECT_EQ(follower.tab(), InspectorPhase::setup);
    follower.observe(u"optimize", InspectorPhase::done);
    EXPECT_EQ(follower.tab(), InspectorPhase::done);

    // Switching between two modes in the same phase still sets the tab.
    follower.select(InspectorPhase::running);
    follower.observe(u"cut", InspectorPhase::setup);
    follower.select(InspectorPhase::done);
    // Only the mode differs from the last observe. A follower that compared phases alone would
    // leave the tab on done.
    follower.observe(u"encode", InspectorPhase::setup);
    EXPECT_EQ(follower.tab(), InspectorPhase::setup);
}
