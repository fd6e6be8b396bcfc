// test-label: unit
// The design system's tables and derived values: palette, aliases, accents, the reduced-motion
// rule, phases, drop card, status card, queue dock edits and the dock tile's look.

#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/InspectorSectionCard.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/DesignSystem/SidebarModuleButton.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include "support/TestSupport.h"

#include <QRawFont>
#include <QFont>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace kivo;

namespace {

// Compares the channels as fractions from 0 to 1. The tolerance of 0.002 just covers half a step
// of an 8-bit channel, 0.5/255 = 0.00196: a stated 0.035 stored as 9/255 = 0.0353 passes, while a
// colour a full step off does not.
void expectColour(const QColor& c, double r, double g, double b, double a, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_NEAR(c.redF(), r, 0.002);
    EXPECT_NEAR(c.greenF(), g, 0.002);
    EXPECT_NEAR(c.blueF(), b, 0.002);
    EXPECT_NEAR(c.alphaF(), a, 0.002);
}

}  // namespace

TEST(VedeTheme, PaletteAliasesAndAccents) {
    struct Row {
        const char* name;
        // A reference is enough here: the rows are brace-initialised, so even a colour returned as
        // a temporary would live as long as the array.
        const QColor& colour;
        double r, g, b, a;
    };
    const Row rows[] = {
        {"background", VedeTheme::background(), 0.035, 0.039, 0.047, 1},
        {"backgroundRaised", VedeTheme::backgroundRaised(), 0.052, 0.059, 0.071, 1},
        {"surfacePrimary", VedeTheme::surfacePrimary(), 0.067, 0.075, 0.094, 1},
        {"surfaceSecondary", VedeTheme::surfaceSecondary(), 0.088, 0.098, 0.125, 1},
        {"surfaceRaised", VedeTheme::surfaceRaised(), 0.114, 0.129, 0.165, 1},
        {"border", VedeTheme::border(), 1, 1, 1, 0.075},
        {"borderStrong", VedeTheme::borderStrong(), 1, 1, 1, 0.13},
        {"textPrimary", VedeTheme::textPrimary(), 0.957, 0.965, 0.98, 1},
        {"textSecondary", VedeTheme::textSecondary(), 0.64, 0.67, 0.72, 1},
        {"textMuted", VedeTheme::textMuted(), 0.4, 0.43, 0.48, 1},
        {"blue", VedeTheme::blue(), 0.15, 0.52, 1.0, 1},
        {"cyan", VedeTheme::cyan(), 0.14, 0.84, 1.0, 1},
        {"mint", VedeTheme::mint(), 0.25, 0.88, 0.63, 1},
        {"warning", VedeTheme::warning(), 1.0, 0.6, 0.24, 1},
        {"danger", VedeTheme::danger(), 1.0, 0.34, 0.34, 1},
    };
    for (const Row& row : rows) expectColour(row.colour, row.r, row.g, row.b, row.a, row.name);

    // The second set of names must give exactly the same colours, so these checks use plain
    // equality and not the tolerance above. Changing a palette colour without its alias fails
    // here.
    EXPECT_EQ(KivoV2::ink(), VedeTheme::textPrimary());
    EXPECT_EQ(KivoV2::cobalt(), VedeTheme::blue());
    EXPECT_EQ(KivoV2::cyan(), VedeTheme::cyan());
    EXPECT_EQ(KivoV2::pearl(), VedeTheme::background());
    EXPECT_EQ(KivoV2::ice(), VedeTheme::backgroundRaised());
    EXPECT_EQ(KivoV2::mint(), VedeTheme::mint());
    EXPECT_EQ(color(VedeSurfaceLevel::primary), VedeTheme::surfacePrimary());
    EXPECT_EQ(color(VedeSurfaceLevel::secondary), VedeTheme::surfaceSecondary());
    EXPECT_EQ(color(VedeSurfaceLevel::raised), VedeTheme::surfaceRaised());

    struct Accent {
        AppMode mode;
        double r, g, b;
    };
    // Two modes share one accent on purpose of this table: thumb and faceFind both expect 0.64,
    // 0.36, 1.00. An accent therefore does not identify its mode.
    const Accent accents[] = {{AppMode::join, 0.10, 0.62, 1.00},          {AppMode::cut, 1.00, 0.30, 0.22},
                              {AppMode::thumb, 0.64, 0.36, 1.00},         {AppMode::faceFind, 0.64, 0.36, 1.00},
                              {AppMode::watermarkFull, 0.18, 0.34, 1.00}, {AppMode::watermarkHidden, 1.00, 0.56, 0.08},
                              {AppMode::introOutro, 0.10, 0.88, 0.66},    {AppMode::optimize, 0.46, 0.88, 0.18},
                              {AppMode::encode, 0.08, 0.78, 0.92}};
    for (const Accent& a : accents) {
        // The text behind qPrintable() lives until the end of this full expression, which is long
        // enough for the call but not for keeping the pointer in a variable.
        expectColour(KivoV2::accent(a.mode), a.r, a.g, a.b, 1, qPrintable(rawValue(a.mode)));
        EXPECT_EQ(VedeTheme::accent(a.mode), KivoV2::accent(a.mode));
    }
}

TEST(VedeTheme, ReducedMotionRuleReadsTheEnvironmentEachTime) {
    struct Case {
        const char* value;
        bool reduced;
    };
    // Only the exact text "1" turns reduced motion on. Words such as "true", a leading zero and a
    // space on either side leave it off, so the value must not be trimmed or parsed as a number.
    const Case cases[] = {{"1", true},     {nullptr, false}, {"", false},  {"true", false},
                          {"yes", false},  {"01", false},    {" 1", false}, {"1 ", false}};
    for (const Case& c : cases) {
        // The variable is set afresh in each round within one process. A result cached on the
        // first call would be true for "1" and then wrong for the cases after it.
        test::ScopedEnv env("KIVOVIDEO_VISUAL_REDUCE_MOTION", c.value);
        EXPECT_EQ(motionReduced(), c.reduced) << (c.value ? c.value : "(unset)");
        // The argument wins over the variable in one direction: true reduces motion whatever the
        // variable holds, including when it is unset.
        EXPECT_TRUE(motionReduced(true)) << "the desktop setting wins";
    }
}

TEST(SymbolCatalog, EveryNameTheViewsUseHasAGlyphInTheFont) {
    // This list is kept by hand, so a symbol newly used by a view has to be added here. The icons
    // of the modes are appended from allAppModes() and follow that list by themselves.
    QStringList used{QStringLiteral("sparkles"), QStringLiteral("arrow.down"), QStringLiteral("list.bullet"),
                     QStringLiteral("waveform.path.ecg"), QStringLiteral("checkmark"), QStringLiteral("exclamationmark"),
                     QStringLiteral("slider.horizontal.3"), QStringLiteral("tray.and.arrow.down"),
                     QStringLiteral("plus"), QStringLiteral("checkmark.seal.fill"), QStringLiteral("checkmark.circle.fill"),
                     QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("rectangle.stack.fill"),
                     QStringLiteral("chevron.up"), QStringLiteral("chevron.down"), QStringLiteral("xmark"),
                     QStringLiteral("arrow.clockwise"), QStringLiteral("film"), QStringLiteral("exclamationmark.circle.fill"),
                     QStringLiteral("folder"), QStringLiteral("gearshape"), QStringLiteral("eye"),
                     QStringLiteral("eye.slash"), QStringLiteral("checkmark.circle"), QStringLiteral("text.badge.star"),
                     QStringLiteral("square.grid.2x2"), QStringLiteral("arrow.down.doc"),
                     QStringLiteral("clock.arrow.circlepath")};
    for (AppMode mode : allAppModes()) used << icon(mode);
    const QRawFont font = QRawFont::fromFont(SymbolCatalog::font(16));
    ASSERT_TRUE(font.isValid());
    // Qt may quietly pick another font when the wanted family is not available. Without this check
    // the glyph test could pass or fail on a substitute font and say nothing about the real one.
    ASSERT_EQ(font.familyName(), SymbolCatalog::fontFamily());
    // The catalogue's own names are checked together with the used ones, so an entry that is
    // missing from the list above still needs a glyph in the font.
    for (const QString& name : used + SymbolCatalog::knownNames()) {
        const auto glyph = SymbolCatalog::codepoint(name);
        // This has to stop the test on a missing entry, because the next check dereferences the
        // optional.
        ASSERT_TRUE(glyph.has_value()) << name.toStdString();
        EXPECT_TRUE(font.supportsCharacter(uint(*glyph))) << name.toStdString();
    }
    EXPECT_FALSE(SymbolCatalog::codepoint(QStringLiteral("no.such.symbol")).has_value());
}

TEST(PhaseVocabulary, InspectorPhasesAndBadgeWords) {
    EXPECT_EQ(allInspectorPhases(),
              (std::vector<InspectorPhase>{InspectorPhase::setup, InspectorPhase::running, InspectorPhase::done}));
    EXPECT_EQ(title(InspectorPhase::running), QStringLiteral("Running"));
    EXPECT_EQ(icon(InspectorPhase::setup), QStringLiteral("slider.horizontal.3"));
    // Raw values 0 to 2 survive the way to a phase and back. The numbers on either side, -1 and 3,
    // give no phase, so a caller must test the result before using it.
    for (int raw : {0, 1, 2}) EXPECT_EQ(rawValue(*inspectorPhaseFromRawValue(raw)), raw);
    EXPECT_FALSE(inspectorPhaseFromRawValue(3));
    EXPECT_FALSE(inspectorPhaseFromRawValue(-1));

    const QColor accent = KivoV2::accent(AppMode::cut);
    struct Row {
        SharedTaskPhase phase;
        const char* title;
        const char* symbol;
        bool mint;
    };
    const Row rows[] = {{SharedTaskPhase::empty, "Ready", "sparkles", false},
                        {SharedTaskPhase::receiving, "Receiving", "arrow.down", false},
                        {SharedTaskPhase::queued, "Queued", "list.bullet", false},
                        {SharedTaskPhase::running, "Running", "waveform.path.ecg", false},
                        {SharedTaskPhase::completed, "Complete", "checkmark", true},
                        {SharedTaskPhase::failed, "Needs attention", "exclamationmark", false}};
    for (const Row& r : rows) {
        EXPECT_EQ(SharedStateBadge::title(r.phase), QString::fromLatin1(r.title));
        EXPECT_EQ(SharedStateBadge::symbol(r.phase), QString::fromLatin1(r.symbol));
        // Mint is kept for the completed phase. The failed one takes the accent like the others,
        // so in this badge the words and the symbol tell a failure apart, not the colour.
        EXPECT_EQ(SharedStateBadge::foreground(r.phase, accent), r.mint ? KivoV2::mint() : accent) << r.title;
    }
    // The done marker is mint whatever the accent.
    EXPECT_EQ(InspectorPhaseRail::markerColour(InspectorPhase::done, accent), KivoV2::mint());
    EXPECT_EQ(InspectorPhaseRail::markerColour(InspectorPhase::running, accent), accent);
    EXPECT_EQ(InspectorPhaseRail::markerColour(InspectorPhase::done, accent, true), VedeTheme::danger())
        << "a run with a failed file is marked neither in mint nor in an accent that may be green";
    // In a width of 308 the segments run from 4 to 304. Taking off two gaps of 5 leaves 290, so
    // each segment is about 96.67 wide. QRectF::right() is left plus width, without the off-by-one
    // of QRect, so the gap can be read as a plain difference.
    const auto rects = InspectorPhaseRail::segmentRects(QSizeF(308, 37));
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_DOUBLE_EQ(rects[0].left(), 4);
    EXPECT_DOUBLE_EQ(rects[1].left() - rects[0].right(), 5);
    EXPECT_DOUBLE_EQ(rects[0].width(), rects[2].width());
    EXPECT_DOUBLE_EQ(rects[2].right(), 304);
}

TEST(DropStageCard, PhaseFaceAndTexts) {
    struct Case {
        const char* name;
        bool targeted, receiving, processing;
        int count;
        std::optional<QString> detail;
        SharedTaskPhase phase;
        bool active;
    };
    // A drag or incoming files outrank a running batch, and a running batch is reported even with
    // no files. The active stage depends on other things: a count above 0 or a detail that is
    // present. That is why the running case without files keeps the empty stage, and a count of -3
    // is treated like 0.
    const Case cases[] = {
        {"nothing", false, false, false, 0, std::nullopt, SharedTaskPhase::empty, false},
        {"running without files keeps the empty stage", false, false, true, 0, std::nullopt, SharedTaskPhase::running,
         false},
        {"detail alone", false, false, false, 0, QStringLiteral("a.mp4"), SharedTaskPhase::queued, true},
        {"empty detail counts", false, false, false, 0, QString(), SharedTaskPhase::queued, true},
        {"negative count", false, false, false, -3, std::nullopt, SharedTaskPhase::empty, false},
        {"queued", false, false, false, 2, std::nullopt, SharedTaskPhase::queued, true},
        {"drag", true, false, true, 2, std::nullopt, SharedTaskPhase::receiving, true},
        {"receiving while running", false, true, true, 2, std::nullopt, SharedTaskPhase::receiving, true},
    };
    for (const Case& c : cases) {
        DropStageCardState s;
        s.title = QStringLiteral("Title");
        s.icon = QStringLiteral("film");
        s.isTargeted = c.targeted;
        s.isReceiving = c.receiving;
        s.isProcessing = c.processing;
        s.queueCount = c.count;
        // The detail is optional, and having one matters more than its text: a null QString still
        // selects the active stage, while nullopt does not.
        s.detail = c.detail;
        EXPECT_EQ(s.phase(), c.phase) << c.name;
        EXPECT_EQ(s.showsActiveStage(), c.active) << c.name;
    }
    DropStageCardState s;
    s.title = QStringLiteral("Drop videos");
    s.subtitle = QStringLiteral("sub");
    s.icon = QStringLiteral("film");
    s.chips = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")};
    // Five chips are given and the first three are shown, in their order.
    EXPECT_EQ(s.shownChips(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_DOUBLE_EQ(s.borderOpacity(), 0.14);
    // From here the same state gains one flag after another, so each group of checks relies on the
    // flags set before it.
    s.isTargeted = true;
    EXPECT_EQ(s.emptyHeadline(), QStringLiteral("Drop now"));
    EXPECT_EQ(s.shownChips().size(), 3) << "a drag alone keeps the chips";
    EXPECT_EQ(s.targetSymbol(), QStringLiteral("plus"));
    EXPECT_EQ(s.activeHint(), QStringLiteral("Release to add more"));
    EXPECT_DOUBLE_EQ(s.borderOpacity(), 0.42);
    // The drag flag is still set, yet the headline changes from "Drop now" to "Receiving files":
    // receiving goes first. It also hides the chips, which the drag alone did not.
    s.isReceiving = true;
    s.isProcessing = true;
    EXPECT_EQ(s.emptyHeadline(), QStringLiteral("Receiving files"));
    EXPECT_EQ(s.emptySubline(), QStringLiteral("Preparing your queue"));
    EXPECT_TRUE(s.shownChips().isEmpty());
    EXPECT_EQ(s.activeHeadline(), QStringLiteral("Adding to queue"));
    EXPECT_EQ(s.activeSymbol(), QStringLiteral("waveform.path.ecg"));
    // With a count of 0 there is no badge at all rather than a "0". The comparison with "4" below
    // would fail on an empty optional, so it checks presence as well as text.
    EXPECT_FALSE(s.countBadge());
    s.queueCount = 4;
    EXPECT_EQ(s.countBadge(), QStringLiteral("4"));

    // The two samples fit a sine with base 0.18 and swing 0.08: 0.18 at angle 0 and 0.18 + 0.08 =
    // 0.26 at a quarter turn. At angle 0 the combined value is 0.92 + 0.08 * 0.18 = 0.9344.
    EXPECT_DOUBLE_EQ(DropStageCardState::haloAlpha(0), 0.18);
    EXPECT_NEAR(DropStageCardState::haloAlpha(M_PI / 2), 0.26, 1e-12);
    EXPECT_NEAR(0.92 + 0.08 * DropStageCardState::haloAlpha(0), 0.9344, 1e-12);
    for (int i = 0; i < 7; ++i) {
        // The bar's index acts as an angle in radians, so neighbouring bars stand at different
        // heights at the same moment: bar 0 has 0.85, bar 1 about 0.85 + 0.15 * 0.841 = 0.976.
        EXPECT_NEAR(DropStageCardState::railBarScale(i, 0), 0.85 + 0.15 * std::sin(i), 1e-12);
        const double expected[] = {0.25, 0.43, 0.61};
        // The opacities repeat every three bars: bar 4 has 4 % 3 = 1 and so gets 0.43, the same as
        // bar 1.
        EXPECT_NEAR(DropStageCardState::railBarOpacity(i), expected[i % 3], 1e-12);
    }
}

TEST(BatchQueueStatus, PositionsPercentagesPhasesAndRail) {
    using Bar = BatchQueueStatusState::Bar;
    BatchQueueStatusState s;
    s.status = QStringLiteral("Encoding");
    EXPECT_EQ(s.phase(), SharedTaskPhase::empty);
    EXPECT_EQ(s.fileLine(), QStringLiteral("Drop videos to begin"));
    EXPECT_FALSE(s.chips());
    EXPECT_EQ(s.percentText(), QStringLiteral("0%"));
    EXPECT_TRUE(s.railBars().empty());

    s.total = 5;
    EXPECT_EQ(s.phase(), SharedTaskPhase::queued);
    EXPECT_EQ(s.fileLine(), QStringLiteral("Queue ready"));
    // The current position has not been set here, and the card still shows the first place: 1/5,
    // with 5 - 1 = 4 left. Nothing is processing, so the bar at that place is done and not active.
    EXPECT_EQ(s.chips()->first, QStringLiteral("1/5"));
    EXPECT_EQ(s.chips()->second, QStringLiteral("4 left"));
    EXPECT_EQ(s.railBars(), (std::vector<Bar>{Bar::done, Bar::waiting, Bar::waiting, Bar::waiting, Bar::waiting}));

    s.current = 3;
    s.isProcessing = true;
    EXPECT_EQ(s.chips()->first, QStringLiteral("3/5"));
    EXPECT_EQ(s.chips()->second, QStringLiteral("2 left"));
    // While the batch runs, the bar at the shown position is the active one and the bars before it
    // are done. For position 3 of 5 that gives two done, one active and two waiting.
    EXPECT_EQ(s.railBars(), (std::vector<Bar>{Bar::done, Bar::done, Bar::active, Bar::waiting, Bar::waiting}));
    // A position beyond the total is held at the total, so 9 of 5 reads 5/5 and the number left
    // stops at 0 instead of becoming -4.
    s.current = 9;
    EXPECT_EQ(s.chips()->first, QStringLiteral("5/5"));
    EXPECT_EQ(s.chips()->second, QStringLiteral("0 left"));
    s.currentFile = QString();
    EXPECT_EQ(s.fileLine(), QString()) << "an empty file name still counts as present";

    // The percentage is rounded with halves going up, then kept within 0 to 100: 0.125 gives 12.5
    // and so 13, 0.005 gives 1, and 1.7 gives 100. NaN needs a rule of its own, because converting
    // it to int is undefined in C++; it counts as 0.
    const std::pair<double, int> percentages[] = {{0.994, 99}, {0.125, 13}, {0.004, 0}, {1.7, 100}, {-0.2, 0},
                                                  {0.005, 1},  {0.5, 50},   {std::nan(""), 0}};
    for (const auto& [progress, percent] : percentages) {
        s.progress = progress;
        EXPECT_EQ(s.percentage(), percent) << progress;
    }

    s.progress = 1;
    EXPECT_EQ(s.phase(), SharedTaskPhase::running) << "a running batch at 1 is not complete";
    EXPECT_FALSE(s.completionText());
    s.isProcessing = false;
    EXPECT_EQ(s.phase(), SharedTaskPhase::completed);
    EXPECT_EQ(s.completionText(), QStringLiteral("All 5 items completed"));
    // With one file the text drops the count and the rail disappears, since a single bar would say
    // nothing about a position.
    s.total = 1;
    EXPECT_EQ(s.completionText(), QStringLiteral("Export completed"));
    EXPECT_TRUE(s.railBars().empty()) << "no rail for one file";
    // Progress is still 1 and the batch is still over, yet the phase is receiving: new files
    // coming in outrank a finished batch.
    s.isReceiving = true;
    EXPECT_EQ(s.phase(), SharedTaskPhase::receiving);
    EXPECT_EQ(s.titleLine(), QStringLiteral("Receiving files"));

    BatchQueueStatusState many;
    many.total = 15;
    // The rail stops at 12 bars and the rest is given as text: 15 - 12 = 3, so "+3". Turning the
    // rail off removes the bars and the overflow text together.
    EXPECT_EQ(many.railBars().size(), 12u);
    EXPECT_EQ(many.railOverflow(), QStringLiteral("+3"));
    many.showsQueueRail = false;
    EXPECT_TRUE(many.railBars().empty());
    EXPECT_FALSE(many.railOverflow());

    // A crossing needs the old progress below 1 and the new one at 1 or above. Going from 1.0 to
    // 1.0 or 1.2 is no crossing, so setting a finished state again does not count as a second
    // completion.
    EXPECT_TRUE(BatchQueueStatusState::crossesCompletion(0.9, 1.0));
    EXPECT_TRUE(BatchQueueStatusState::crossesCompletion(0.2, 1.3));
    EXPECT_FALSE(BatchQueueStatusState::crossesCompletion(1.0, 1.0));
    EXPECT_FALSE(BatchQueueStatusState::crossesCompletion(1.0, 1.2));
    EXPECT_FALSE(BatchQueueStatusState::crossesCompletion(0.5, 0.99));
}

// A batch that ended with a failed file carries no success mark: the failed phase ("Needs
// attention"), no completion row, an exclamation mark for its state icon, whatever its size and
// progress. While it runs or takes files its phase is as before, and a clean end is still complete.
TEST(BatchQueueStatus, AnEndedBatchWithAFailedFileNeedsAttentionAndShowsNoCompletionRow) {
    struct Case {
        const char* name;
        int total;
        double progress;
        bool isProcessing;
        bool isReceiving;
        int failedCount;
        SharedTaskPhase phase;
        std::optional<QString> completion;
        const char* symbol;
    };
    // The failure count decides only once the batch neither runs nor takes files; before that the
    // running and receiving phases go first. After that one failure is enough, whether the
    // progress is 0.5 or 1 and even when the total is 0.
    const Case cases[] = {
        {"one file, failed", 1, 1.0, false, false, 1, SharedTaskPhase::failed, std::nullopt, "exclamationmark.circle.fill"},
        {"one of three failed", 3, 1.0, false, false, 1, SharedTaskPhase::failed, std::nullopt,
         "exclamationmark.circle.fill"},
        {"all three failed", 3, 1.0, false, false, 3, SharedTaskPhase::failed, std::nullopt, "exclamationmark.circle.fill"},
        {"three completed", 3, 1.0, false, false, 0, SharedTaskPhase::completed, QStringLiteral("All 3 items completed"),
         "checkmark.circle.fill"},
        {"one completed", 1, 1.0, false, false, 0, SharedTaskPhase::completed, QStringLiteral("Export completed"),
         "checkmark.circle.fill"},
        {"still running after a failure", 3, 0.66, true, false, 1, SharedTaskPhase::running, std::nullopt,
         "waveform.path.ecg"},
        {"taking files after a failure", 3, 1.0, false, true, 1, SharedTaskPhase::receiving, std::nullopt,
         "tray.and.arrow.down.fill"},
        {"stopped short after a failure", 3, 0.5, false, false, 1, SharedTaskPhase::failed, std::nullopt,
         "exclamationmark.circle.fill"},
        // Smart Optimize's card counts the queue, which its ended batch has left.
        {"a batch that left no files counted", 0, 1.0, false, false, 1, SharedTaskPhase::failed, std::nullopt,
         "exclamationmark.circle.fill"},
        {"a clean batch that left no files counted", 0, 1.0, false, false, 0, SharedTaskPhase::empty, std::nullopt,
         "checkmark.circle.fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchQueueStatusState s;
        s.status = QStringLiteral("Done with errors");
        s.total = c.total;
        // The position sits on the last file in each case, so the results differ only through the
        // progress, the two flags, the total and the failure count.
        s.current = c.total;
        s.progress = c.progress;
        s.isProcessing = c.isProcessing;
        s.isReceiving = c.isReceiving;
        s.failedCount = c.failedCount;
        EXPECT_EQ(s.phase(), c.phase);
        EXPECT_EQ(s.completionText(), c.completion);
        // The completed flag and the completion text must agree. If one were changed alone, the
        // card could have a row without words or words without a row.
        EXPECT_EQ(s.isCompleted(), c.completion.has_value());
        // The symbol is checked apart from the phase because the two do not map one to one: the
        // clean batch with no files counted has the empty phase but keeps the check mark.
        EXPECT_EQ(s.stateSymbol(), QString::fromLatin1(c.symbol));
        EXPECT_EQ(s.titleLine(), c.isReceiving ? QStringLiteral("Receiving files") : QStringLiteral("Done with errors"))
            << "the mode's own end text stays";
    }
}

// A failed file's rail bar is drawn failed, not done: while the batch runs on past it and once it
// has ended; the bars of the files before the shown position only.
TEST(BatchQueueStatus, AFailedFilesRailBarIsFailedNotDone) {
    using Bar = BatchQueueStatusState::Bar;
    struct Case {
        const char* name;
        int current;
        bool isProcessing;
        // These are indices from 0, while current counts from 1. So {1} means the second file and
        // marks the middle one of three bars.
        QList<int> failedFiles;
        std::vector<Bar> bars;
    };
    // The failure mark replaces done, not active or waiting. In the last case file index 2 is
    // listed as failed while position 1 is in work, and its bar still waits.
    const Case cases[] = {
        {"good, failed, good ended", 3, false, {1}, {Bar::done, Bar::failed, Bar::done}},
        {"the file after the failed one in work", 3, true, {1}, {Bar::done, Bar::failed, Bar::active}},
        {"the failed file first, the batch ended", 3, false, {0}, {Bar::failed, Bar::done, Bar::done}},
        {"every file failed", 3, false, {0, 1, 2}, {Bar::failed, Bar::failed, Bar::failed}},
        {"no failure", 3, false, {}, {Bar::done, Bar::done, Bar::done}},
        {"a waiting bar stays waiting", 1, true, {2}, {Bar::active, Bar::waiting, Bar::waiting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchQueueStatusState s;
        s.total = 3;
        s.current = c.current;
        s.isProcessing = c.isProcessing;
        s.progress = c.isProcessing ? 0.7 : 1.0;
        s.failedFiles = c.failedFiles;
        // The count is set from the list here, because the state carries the two as separate
        // fields and the caller has to keep them in step.
        s.failedCount = int(c.failedFiles.size());
        EXPECT_EQ(s.railBars(), c.bars);
    }
}

TEST(QueueActionDock, MovesSwapNeighboursAndRemoveDropsEverySpellingOfAFile) {
    using namespace QueueActionDockOps;
    const QString a = QStringLiteral("/v/a.mp4"), b = QStringLiteral("/v/b.mp4"), c = QStringLiteral("/v/c.mp4");
    // A move exchanges the file with its neighbour in the given direction. At the end of the list,
    // or for a path that is not in it, the list comes back unchanged, so a caller need not check
    // the position first.
    EXPECT_EQ(move({a, b, c}, a, +1), (QStringList{b, a, c}));
    EXPECT_EQ(move({a, b, c}, c, -1), (QStringList{a, c, b}));
    EXPECT_EQ(move({a, b, c}, a, -1), (QStringList{a, b, c}));
    EXPECT_EQ(move({a, b, c}, QStringLiteral("/v/x.mp4"), +1), (QStringList{a, b, c}));

    const QString p = QStringLiteral("/v/p.mp4"), q = QStringLiteral("/v/q.mp4"), p2 = QStringLiteral("/v/./p.mp4");
    // p and p2 are two spellings of one file, and removing either drops both. Comparing the plain
    // strings would leave the other spelling in the queue.
    EXPECT_EQ(remove({p, q, p2}, p), QStringList{q});
    EXPECT_EQ(remove({p, q, p2}, p2), QStringList{q});
    EXPECT_EQ(move({p, q, p2}, p2, -1), (QStringList{p, q, p2})) << "moves the first of the same file, at 0";
    // The neighbour keeps its own spelling when it changes places: p2 moves to the middle as it
    // was written and is not turned into p.
    EXPECT_EQ(move({p, q, p2}, q, +1), (QStringList{p, p2, q}));
    // A ".." step is resolved before comparing, so /v/sub/../a.mp4 and /v/a.mp4 are the same file.
    EXPECT_TRUE(sameFile(QStringLiteral("/v/sub/../a.mp4"), a));

    // The first row cannot go up and the last cannot go down: index 0 of 1 is both first and last,
    // while index 0 of 2 may go down. The final argument switches a button off even where the
    // position would allow the move.
    EXPECT_FALSE(upEnabled(0, true));
    EXPECT_TRUE(upEnabled(1, true));
    EXPECT_FALSE(upEnabled(1, false));
    EXPECT_FALSE(downEnabled(0, 1, true));
    EXPECT_TRUE(downEnabled(0, 2, true));
    EXPECT_FALSE(downEnabled(0, 2, false));
}

TEST(SidebarModuleButton, TileLookTable) {
    struct Case {
        const char* name;
        bool selected, hovered, force, pulsing;
        double magnification;
        SidebarTileLook look;
    };
    // The looks are filled by position, so their values must follow the field order of
    // SidebarTileLook; a field added in the middle would shift the rest. A forced hover brings the
    // outline and white symbol of a real one but leaves the tile at level 0. Real hover lifts it
    // to 20, above the 10 of a selected tile, so the hovered tile lies on top.
    const Case cases[] = {
        {"idle", false, false, false, false, 1.0, {false, 54, 0.2, 12, 0.06, false, 0, 1.0, 10, 0, 0}},
        {"forced hover", false, false, true, false, 1.0, {false, 54, 0.2, 12, 0.13, true, 0, 1.0, 10, 0, 0}},
        {"hovered", false, true, false, false, 1.04, {false, 54, 0.2, 12, 0.13, true, 0, 1.04, 10, 0, 20}},
        {"selected", true, false, false, false, 1.08, {true, 54, 0.2, 12, 0.24, true, 0.34, 1.08, 10, 0.2, 10}},
        {"selected and hovered", true, true, false, false, 1.12, {true, 54, 0.2, 12, 0.24, true, 0.34, 1.12, 10, 0.2, 20}},
        {"pulsing", true, false, false, true, 1.12, {true, 62, 0.34, 16, 0.24, true, 0.34, 1.12 * 1.025, 16, 0.34, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pulse multiplies the magnification instead of replacing it: 1.12 * 1.025 = 1.148.
        // The scale check allows a tiny rounding difference for that product.
        const SidebarTileLook l = SidebarTileLook::derive(c.selected, c.hovered, c.force, c.pulsing, c.magnification);
        EXPECT_EQ(l.glow, c.look.glow);
        // The glow's size, opacity and blur mean something only when the glow is on. For the
        // unselected tiles the numbers in the table are fillers and are not compared.
        if (l.glow) {
            EXPECT_DOUBLE_EQ(l.glowDiameter, c.look.glowDiameter);
            EXPECT_DOUBLE_EQ(l.glowOpacity, c.look.glowOpacity);
            EXPECT_DOUBLE_EQ(l.glowBlur, c.look.glowBlur);
        }
        EXPECT_DOUBLE_EQ(l.outlineOpacity, c.look.outlineOpacity);
        EXPECT_EQ(l.whiteSymbol, c.look.whiteSymbol);
        EXPECT_DOUBLE_EQ(l.symbolShadowOpacity, c.look.symbolShadowOpacity);
        EXPECT_NEAR(l.scale, c.look.scale, 1e-12);
        EXPECT_DOUBLE_EQ(l.shadowRadius, c.look.shadowRadius);
        EXPECT_DOUBLE_EQ(l.shadowOpacity, c.look.shadowOpacity);
        EXPECT_EQ(l.zIndex, c.look.zIndex);
    }
}

TEST(InspectorSectionCard, CompactAndRegularMetrics) {
    const auto compact = InspectorSectionCardMetrics::forCompact(true);
    const auto regular = InspectorSectionCardMetrics::forCompact(false);
    // The six metrics are compared as one list, so both sides must keep the same order: title,
    // subtitle, spacing, body spacing, padding, corner radius. Each compact value is smaller than
    // its regular partner, for example a padding of 12 against 14.
    EXPECT_EQ((std::vector<double>{compact.titleSize, compact.subtitleSize, compact.spacing, compact.bodySpacing,
                                   compact.padding, compact.cornerRadius}),
              (std::vector<double>{11, 10, 10, 8, 12, 18}));
    EXPECT_EQ((std::vector<double>{regular.titleSize, regular.subtitleSize, regular.spacing, regular.bodySpacing,
                                   regular.padding, regular.cornerRadius}),
              (std::vector<double>{12, 11, 12, 10, 14, 20}));
}
