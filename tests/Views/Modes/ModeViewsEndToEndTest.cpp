// test-label: media
// The real window with the real engines: clips dropped on the shell reach the Encode and Cut
// views on the stage, which write their files beside the sources.
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include <QAction>
#include <QLabel>
#include <QSlider>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

struct Sources {
    QString portrait;  // 4 s, stored landscape with a rotation matrix, with sound
    QString silent;    // 4 s, no sound
    QString broken;    // not a video
};

Sources sourcesIn(const QString& folder) {
    ClipSpec portrait;
    portrait.seconds = 4;
    portrait.rotation = 90;
    ClipSpec silent;
    silent.seconds = 4;
    silent.audio = false;
    const Sources sources{copyInto(folder, QStringLiteral("portrait.mp4"), clip(portrait)),
                          copyInto(folder, QStringLiteral("silent.mov"), clip(silent)),
                          copyInto(folder, QStringLiteral("broken.mp4"), fixture(Fixture::notAVideo))};
    EXPECT_FALSE(sources.portrait.isEmpty() || sources.silent.isEmpty() || sources.broken.isEmpty());
    return sources;
}

void expectWritten(const QString& source, const QString& output, double seconds, bool sound) {
    SCOPED_TRACE(output.toStdString());
    ASSERT_TRUE(QFileInfo::exists(output));
    const StreamFacts facts = streamFacts(output);
    EXPECT_NEAR(facts.duration, seconds, 0.12);
    EXPECT_EQ(!facts.audioCodec.isEmpty(), sound);
    // Upright: shown as the source is shown.
    const QImage shown = displayedFrame(output);
    const QImage original = displayedFrame(source);
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.width() > shown.height(), original.width() > original.height());
    EXPECT_EQ(markedCorner(shown), markedCorner(original));
}

}  // namespace

TEST(ModeViewsEndToEnd, EncodeWritesEveryGoodFileBesideItsSourceAndShowsTheBrokenOneInRed) {
    ModeWindowFixture w("encode");
    auto* view = w.stageView<EncodeModeView>();
    ASSERT_TRUE(view);
    const Sources sources = sourcesIn(makeTempFolder(QStringLiteral("encode-e2e")));
    ASSERT_TRUE(w.dropAndWait({sources.portrait, sources.silent, sources.broken},
                              [&] { return view->controller()->statusText().startsWith("Completed"); }));
    const EncodeController& c = *view->controller();
    EXPECT_EQ(c.statusText(), QStringLiteral("Completed with errors"));
    EXPECT_EQ(c.closedCount(), 3);
    EXPECT_EQ(c.failedURL(), sources.broken);
    const QString dir = QFileInfo(sources.portrait).absolutePath();
    expectWritten(sources.portrait, dir + QStringLiteral("/portrait copy.mp4"), 4, true);
    expectWritten(sources.silent, dir + QStringLiteral("/silent copy.mp4"), 4, false);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/broken copy.mp4")));
    // The view shows the end on its next refresh (at most one per event-loop turn).
    QLabel* error = view->footer()->errorLabel();
    EXPECT_TRUE(processEventsUntil([&] { return !error->isHidden(); }));
    EXPECT_TRUE(error->styleSheet().contains(VedeTheme::danger().name(QColor::HexArgb)));
    // The broken file's cause in words, naming it once (the reader's text that names it too gives
    // way), and in its row.
    EXPECT_FALSE(c.failedReason().isEmpty());
    EXPECT_EQ(error->text(), c.failedReason());
    // Two of three written is no success: "Needs attention", no "All 3 items completed".
    view->refreshNow();
    const BatchQueueStatusState& card = view->footer()->statusView()->state();
    EXPECT_EQ(card.status, QStringLiteral("Completed with errors"));
    EXPECT_EQ(card.total, 3);
    EXPECT_EQ(card.failedCount, 1);
    EXPECT_EQ(card.phase(), SharedTaskPhase::failed);
    EXPECT_FALSE(card.completionText());
    EXPECT_FALSE(view->footer()->statusView()->isShowingCompletionPulse());
    // The queue's failed row, opened, names the cause too.
    view->footer()->dock()->setExpanded(true);
    ASSERT_TRUE(processEventsUntil([&] { return view->footer()->dock()->shownFailedReason().has_value(); }));
    EXPECT_EQ(view->footer()->dock()->shownFailedReason(), c.failedReason());
    EXPECT_EQ(w.exports, QStringList{dir + QStringLiteral("/silent copy.mp4")});
    EXPECT_EQ(w.chrome.lastExportedURL(), dir + QStringLiteral("/silent copy.mp4"));
    // The export notice ran the completion behaviour once.
    EXPECT_EQ(w.services.calls, (QStringList{"sound", "reveal " + dir + "/silent copy.mp4"}));
}

TEST(ModeViewsEndToEnd, CutKeepsTheFirstThreeSecondsOfEachOpenedFileAndShowsTheBrokenOneInRed) {
    ModeWindowFixture w("cut");
    auto* view = w.stageView<CutModeView>();
    ASSERT_TRUE(view);
    view->settingsCard()->setExpanded(true);
    view->lengthSlider()->setValue(3);
    view->refreshNow();
    EXPECT_EQ(view->lengthValue()->text(), QStringLiteral("3s"));
    const Sources sources = sourcesIn(makeTempFolder(QStringLiteral("cut-e2e")));
    // File ▸ Open this time.
    w.services.pickerAnswer = {sources.portrait, sources.silent, sources.broken};
    w.window.action(QStringLiteral("Open Videos…"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return view->controller()->statusText().startsWith("Completed"); },
                                   std::chrono::minutes(3)));
    EXPECT_EQ(view->controller()->statusText(), QStringLiteral("Completed with 1 error(s)"));
    const QString dir = QFileInfo(sources.portrait).absolutePath();
    expectWritten(sources.portrait, dir + QStringLiteral("/portrait copy.mp4"), 3, true);
    expectWritten(sources.silent, dir + QStringLiteral("/silent copy.mp4"), 3, false);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/broken copy.mp4")));
    // The last file failed: its error stays on screen in red.
    // The view shows the end on its next refresh (at most one per event-loop turn).
    QLabel* error = view->footer()->errorLabel();
    EXPECT_TRUE(processEventsUntil([&] { return !error->isHidden(); }));
    EXPECT_FALSE(error->text().isEmpty());
    EXPECT_TRUE(error->styleSheet().contains(VedeTheme::danger().name(QColor::HexArgb)));
    EXPECT_TRUE(error->text().endsWith(view->controller()->failedReason())) << error->text().toStdString();
    view->refreshNow();
    EXPECT_EQ(view->footer()->statusView()->state().phase(), SharedTaskPhase::failed);
    EXPECT_FALSE(view->footer()->statusView()->state().completionText());
    EXPECT_EQ(w.exports, QStringList{dir + QStringLiteral("/silent copy.mp4")});
}
