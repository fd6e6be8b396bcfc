// test-label: media
// The real window with the real engine: clips dropped on the shell in the Hidden and Full
// Watermark modes are written beside their sources with the logo where it was asked, as long as
// the sources, while the inspector's state follows the run.
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include <QDir>
#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::test;

void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Mean absolute difference of the grey levels of two pictures inside `area` (fractions of the frame).
double difference(const QImage& a, const QImage& b, const QRectF& area) {
    const QImage ga = a.convertToFormat(QImage::Format_Grayscale8);
    const QImage gb = b.convertToFormat(QImage::Format_Grayscale8);
    const QRect r(int(area.x() * ga.width()), int(area.y() * ga.height()), int(area.width() * ga.width()),
                  int(area.height() * ga.height()));
    double sum = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) sum += std::abs(ga.pixelColor(x, y).value() - gb.pixelColor(x, y).value());
    }
    return sum / (r.width() * r.height());
}

const QRectF bottomRight(0.6, 0.55, 0.4, 0.45);
const QRectF topLeft(0.0, 0.0, 0.4, 0.45);

// How many of the frames sampled (every fifth of the first `frames`) carry a mark in the
// bottom-right corner and none in the top-left one; -1 when a frame cannot be read.
int markedFrames(const QString& source, const QString& output, int frames) {
    int marked = 0;
    for (int index = 0; index < frames; index += 5) {
        const QImage a = displayedFrame(source, index);
        const QImage b = displayedFrame(output, index);
        if (a.isNull() || b.isNull()) return -1;
        if (difference(a, b, bottomRight) > 8 && difference(a, b, topLeft) < 4) ++marked;
    }
    return marked;
}

// Some sampled frame carries a mark in the bottom-right corner and none in the top-left one.
bool logoBottomRight(const QString& source, const QString& output, int frames) {
    return markedFrames(source, output, frames) > 0;
}

QString clipIn(const QString& folder, const char* name, bool audio) {
    ClipSpec spec;
    spec.seconds = 2;
    spec.audio = audio;
    const QString path = copyInto(folder, QString::fromLatin1(name), clip(spec));
    EXPECT_FALSE(path.isEmpty());
    return path;
}

// The logo asked for the bottom-right corner; one short burst fits the short clips.
void bottomRightOneBurst(ModuleInspectorStates& states) {
    states.watermark.updateSettings([](WatermarkSettings& s) {
        s.appearance.placement = WatermarkPlacement::bottomRight;
        s.hidden.occurrences = 1;
        s.hidden.burstDuration = 1.0;
    });
}

// What the inspector's state showed while a file ran.
struct InspectorSeen {
    bool route = false, stage = false, log = false;
    QMetaObject::Connection connection;
    explicit InspectorSeen(WatermarkModuleState& m) {
        connection = QObject::connect(&m, &ModeRunState::changed, [this, &m] {
            if (!m.isProcessing()) return;
            route = route || (m.routeText() && !m.routeText()->isEmpty());
            stage = stage || (m.stageText() && !m.stageText()->isEmpty());
            log = log || !m.logLines().isEmpty();
        });
    }
    ~InspectorSeen() { QObject::disconnect(connection); }
};

}  // namespace

TEST(WatermarkViewEndToEnd, HiddenModeWatermarksTwoDroppedClipsBesideTheirSources) {
    ModeWindowFixture w("watermarkHidden", bottomRightOneBurst);
    auto* view = w.stageView<WatermarkModeView>();
    ASSERT_TRUE(view);
    EXPECT_EQ(w.moduleStates.watermark.settings().mode, WatermarkMode::hidden);
    InspectorSeen seen(w.moduleStates.watermark);
    const QString folder = makeTempFolder(QStringLiteral("watermark-hidden-e2e"));
    const QString a = clipIn(folder, "a.mp4", true);
    const QString b = clipIn(folder, "b.mov", false);
    ASSERT_TRUE(w.dropAndWait(
        {a, b}, [&] { return !view->controller()->isBusy() && view->controller()->hiddenQueueCompletedCount() == 2; }));
    const WatermarkController& c = *view->controller();
    EXPECT_EQ(c.statusText(), QStringLiteral("Saved")) << c.errorMessage().value_or(QString()).toStdString();
    EXPECT_FALSE(c.failedURL().has_value());
    EXPECT_TRUE(seen.route && seen.stage && seen.log);
    for (const QString& source : {a, b}) {
        const QString output = QFileInfo(source).absolutePath() + QLatin1Char('/') + QFileInfo(source).completeBaseName() +
                               QStringLiteral(" copy.mp4");
        SCOPED_TRACE(output.toStdString());
        ASSERT_TRUE(QFileInfo::exists(output));
        EXPECT_NEAR(streamFacts(output).duration, streamFacts(source).duration, 0.1);
        EXPECT_TRUE(logoBottomRight(source, output, 50));
    }
    ASSERT_EQ(w.exports.size(), 1);
    EXPECT_TRUE(w.exports.front().endsWith(QStringLiteral("b copy.mp4")));
}

TEST(WatermarkViewEndToEnd, FullModeWatermarksADroppedClipBesideItsSource) {
    ModeWindowFixture w("watermarkFull", bottomRightOneBurst);
    auto* view = w.stageView<WatermarkModeView>();
    ASSERT_TRUE(view);
    InspectorSeen seen(w.moduleStates.watermark);
    const QString folder = makeTempFolder(QStringLiteral("watermark-full-e2e"));
    const QString a = clipIn(folder, "full.mp4", true);
    ASSERT_TRUE(w.dropAndWait(
        {a}, [&] { return !view->controller()->isBusy() && view->controller()->fullQueueCompletedCount() == 1; }));
    EXPECT_EQ(view->controller()->statusText(), QStringLiteral("Saved"))
        << view->controller()->errorMessage().value_or(QString()).toStdString();
    EXPECT_TRUE(seen.route && seen.stage && seen.log);
    EXPECT_EQ(view->routeBadge()->text(), QStringLiteral("Full watermark"));
    const QString output = folder + QStringLiteral("/full copy.mp4");
    ASSERT_TRUE(QFileInfo::exists(output));
    EXPECT_NEAR(streamFacts(output).duration, streamFacts(a).duration, 0.1);
    EXPECT_TRUE(logoBottomRight(a, output, 1));
    EXPECT_EQ(w.exports, QStringList{output});
}

TEST(WatermarkViewEndToEnd, FilesKeepTheModeTheyWereDroppedUnderWhenTheOtherModeIsOpened) {
    // Each mode names its outputs with a suffix of its own.
    UserDefaults::standard().setValue(QStringLiteral("kivoVideo.watermark.exportSuffix"), QStringLiteral("FULL"));
    UserDefaults::standard().setValue(QStringLiteral("kivoVideo.watermarkHidden.exportSuffix"), QStringLiteral("HIDDEN"));
    ModeWindowFixture w("watermarkFull", bottomRightOneBurst);
    auto* full = w.stageView<WatermarkModeView>();
    ASSERT_TRUE(full);
    const QString folder = makeTempFolder(QStringLiteral("watermark-switch-e2e"));
    const QString a = clipIn(folder, "a.mp4", false);
    const QString b = clipIn(folder, "b.mp4", false);
    const QString c = clipIn(folder, "c.mp4", false);
    ASSERT_TRUE(w.drop({a, b}));
    WatermarkController* run = full->controller();
    ASSERT_TRUE(processEventsUntil([&] { return run->isProcessing(); }));
    ASSERT_TRUE(run->waitingURLs().contains(b)) << "b.mp4 waits when Hidden Watermark is opened";

    // Hidden Watermark shows the running batch; c.mp4 dropped there is the only hidden one.
    w.window.shell()->setSelectedModeRaw(QStringLiteral("watermarkHidden"));
    auto* hidden = w.stageView<WatermarkModeView>();
    ASSERT_TRUE(hidden);
    ASSERT_EQ(hidden->controller(), run);
    ASSERT_TRUE(w.dropAndWait({c}, [&] { return !run->isBusy(); }));
    EXPECT_EQ(run->statusText(), QStringLiteral("Saved")) << run->errorMessage().value_or(QString()).toStdString();

    const QStringList written = QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Name);
    EXPECT_EQ(written, (QStringList{"a FULL.mp4", "a.mp4", "b FULL.mp4", "b.mp4", "c HIDDEN.mp4", "c.mp4"}));
    // A full mark is on every sampled frame, a hidden one only in its burst.
    const int sampled = 10;
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
        EXPECT_EQ(markedFrames(folder + QLatin1Char('/') + name + QStringLiteral(".mp4"),
                               folder + QLatin1Char('/') + name + QStringLiteral(" FULL.mp4"), 50),
                  sampled)
            << name.toStdString();
    }
    const int hiddenMarks = markedFrames(c, folder + QStringLiteral("/c HIDDEN.mp4"), 50);
    EXPECT_GT(hiddenMarks, 0);
    EXPECT_LT(hiddenMarks, sampled);
}
