// test-label: media
// The real window with the real overlay engine: two clips (one portrait by its rotation matrix)
// dropped on the shell in Intro/Outro mode with the backup policy. Each output replaces its
// source, the original lies byte for byte in backup/ beside it, the length and the orientation
// are kept, and the logo shows at the start and at the end only.
#include "Views/Modes/IntroOutro/IntroOutroModeView.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Views/Modes/Shared/BatchResultRow.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The pixels of the logo's own colour (magenta: no generated clip shows it) in a displayed frame:
// how many, and their centre as fractions of the frame's size.
struct LogoPixels {
    int count = 0;
    QPointF centre;
};

LogoPixels logoPixels(const QString& file, int frame) {
    const QImage image = displayedFrame(file, frame).convertToFormat(QImage::Format_RGB32);
    LogoPixels found;
    double sumX = 0, sumY = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 90 && c.blue() > 200) {
                ++found.count;
                sumX += x;
                sumY += y;
            }
        }
    }
    if (found.count > 0) found.centre = {sumX / found.count / image.width(), sumY / found.count / image.height()};
    return found;
}

}  // namespace

TEST(IntroOutroEndToEnd, BackupPolicyReplacesTheDroppedClipsAndKeepsTheOriginalsInBackup) {
    const QString logo = makeTempFolder(QStringLiteral("logo")) + QStringLiteral("/magenta.png");
    QImage picture(120, 60, QImage::Format_ARGB32);
    picture.fill(QColor(255, 0, 255));
    ASSERT_TRUE(picture.save(logo));

    ModeWindowFixture w("introOutro", [&](ModuleInspectorStates& states) {
        states.introOutro.setLogo(logo);
        states.introOutro.updateSettings([](IntroOutroOverlaySettings& s) {
            s.duration = 1;  // at full strength half a second in and half a second before the end
            s.size = IntroOutroLogoSize::large;
            s.position = IntroOutroLogoPosition::bottomRight;
            s.outputMode = IntroOutroOutputMode::backup;
        });
    });
    auto* view = w.stageView<IntroOutroModeView>();
    ASSERT_TRUE(view);
    const IntroOutroController& controller = *view->controller();
    ASSERT_EQ(controller.settings().outputMode, IntroOutroOutputMode::backup);

    ClipSpec landscape;
    landscape.seconds = 3;
    ClipSpec portrait = landscape;
    portrait.rotation = 90;
    const QString folder = makeTempFolder(QStringLiteral("intro-outro-e2e"));
    const QStringList sources{copyInto(folder, QStringLiteral("landscape.mp4"), clip(landscape)),
                              copyInto(folder, QStringLiteral("portrait.mov"), clip(portrait))};
    ASSERT_FALSE(sources[0].isEmpty() || sources[1].isEmpty());
    const QList<QByteArray> originals{fileChecksum(sources[0]), fileChecksum(sources[1])};
    const QList<StreamFacts> originalFacts{streamFacts(sources[0]), streamFacts(sources[1])};

    bool sawRunning = false;
    const QMetaObject::Connection watch = QObject::connect(&controller, &ModeController::changed, [&] {
        sawRunning = sawRunning || (controller.isProcessing() && view->compactPanel()->showsProgress());
    });
    // The shell posts the drop after returning: wait for the batch's end, not for an idle controller.
    ASSERT_TRUE(w.dropAndWait(sources, [&] {
        return !controller.isBusy() && (controller.statusText().startsWith(QStringLiteral("Completed")) ||
                                        controller.statusText() == QStringLiteral("No completed overlay"));
    }));
    QObject::disconnect(watch);
    view->refreshNow();

    EXPECT_TRUE(sawRunning) << "the compact panel showed the batch's progress";
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 2 video(s)"))
        << controller.logs().join(u'\n').toStdString();
    ASSERT_EQ(controller.results().size(), 2u);
    EXPECT_FALSE(view->compactPanel()->isVisibleTo(view));
    EXPECT_TRUE(view->resultsPanel()->isVisibleTo(view));
    EXPECT_EQ(view->resultsPanel()->rowCount(), 2);
    EXPECT_EQ(w.exports, QStringList{sources[1]});

    for (int i = 0; i < 2; ++i) {
        const QString& source = sources[i];
        SCOPED_TRACE(source.toStdString());
        EXPECT_EQ(controller.results()[std::size_t(i)].outputURL, source) << "the output replaces the source";
        const QString backup = folder + QStringLiteral("/backup/") + QFileInfo(source).fileName();
        EXPECT_EQ(fileChecksum(backup), originals[i]) << "the backup is the original, byte for byte";
        EXPECT_NE(fileChecksum(source), originals[i]);
        const StreamFacts facts = streamFacts(source);
        EXPECT_NEAR(facts.duration, originalFacts[i].duration, 0.1);
        EXPECT_FALSE(facts.audioCodec.isEmpty());
        EXPECT_EQ(markedCorner(displayedFrame(source)), markedCorner(displayedFrame(backup)));
        // 25 fps, 3 s: the logo at 0.5 s and 2.5 s, none at 1.5 s.
        const LogoPixels intro = logoPixels(source, 12);
        EXPECT_GT(intro.count, 100);
        EXPECT_GT(logoPixels(source, 62).count, 100);
        EXPECT_EQ(logoPixels(source, 37).count, 0);
        EXPECT_GT(intro.centre.x(), 0.6) << "bottom right, as shown";
        EXPECT_GT(intro.centre.y(), 0.6);
    }
    // Nothing else was left in the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"backup", "landscape.mp4", "portrait.mov"}));
}

// Overwrite on an MP4, a WebM and a Matroska file with two audio streams and subtitles: the MP4 is
// replaced; the other two are refused before any render, stay as they were, and the screen lists
// each by name with its reason below the result; the end text counts them.
TEST(IntroOutroEndToEnd, OverwriteNamesTheFilesItRefusedAndWhy) {
    ModeWindowFixture w("introOutro", [&](ModuleInspectorStates& states) {
        states.introOutro.setLogo(solidLogo({40, 20}, QColor(255, 0, 255)));
        states.introOutro.updateSettings([](IntroOutroOverlaySettings& s) {
            s.duration = 0.4;
            s.outputMode = IntroOutroOutputMode::overwrite;
        });
    });
    auto* view = w.stageView<IntroOutroModeView>();
    ASSERT_TRUE(view);
    const IntroOutroController& controller = *view->controller();

    ClipSpec small;
    small.width = 160;
    small.height = 90;
    small.seconds = 1;
    const QString folder = makeTempFolder(QStringLiteral("intro-outro-refused"));
    const QString mp4 = copyInto(folder, QStringLiteral("a.mp4"), clip(small));
    const QString webm = folder + QStringLiteral("/b.webm");
    const QString mkv = folder + QStringLiteral("/c.mkv");
    const QString subtitles = folder + QStringLiteral("/subs.srt");
    writeFile(subtitles, "1\n00:00:00,000 --> 00:00:00,900\nhello\n");
    const QStringList lavfi{"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=1"};
    for (const QStringList& arguments :
         {lavfi + QStringList{"-c:v", "libvpx", "-b:v", "100k", "-c:a", "libopus", webm},
          lavfi + QStringList{"-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-i", subtitles, "-map", "0:v", "-map",
                              "1:a", "-map", "2:a", "-map", "3:s", "-c:v", "libx264", "-c:a", "aac", "-c:s", "srt", mkv}}) {
        const ChildProcess::Output made = ChildProcess::run(ffmpegPath(), QStringList{"-v", "error", "-y"} + arguments,
                                                            std::chrono::minutes(1));
        ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
    }
    const QList<QByteArray> refusedBefore{fileChecksum(webm), fileChecksum(mkv)};

    // (The window's drop takes no .webm: the engine's own tests cover its refusal.)
    ASSERT_TRUE(w.dropAndWait({mp4, mkv}, [&] {
        return !controller.isBusy() && controller.statusText().startsWith(QStringLiteral("Completed"));
    }));
    view->refreshNow();

    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 1 video(s), 1 failed"))
        << controller.logs().join(u'\n').toStdString();
    EXPECT_EQ(fileChecksum(webm), refusedBefore[0]);
    EXPECT_EQ(fileChecksum(mkv), refusedBefore[1]);
    EXPECT_TRUE(view->resultsPanel()->isVisibleTo(view));
    const QList<BatchResultRow*> rows = view->resultsPanel()->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->content().name, QStringLiteral("a.mp4"));
    EXPECT_EQ(rows[1]->content().name, QStringLiteral("c.mkv"));
    EXPECT_EQ(rows[1]->content().savedText, QStringLiteral("Failed"));
    // The refusal in words, naming the file by its name.
    EXPECT_EQ(rows[1]->codecLine(), QStringLiteral("\u201cc.mkv\u201d is left as it is: .mkv cannot be replaced by MP4 data; "
                                                   "\u201cCreate Copy\u201d writes the new MP4 beside it."));
    // Refused before any render: neither reached a route.
    for (const QString& line : controller.logs()) {
        EXPECT_FALSE(line.startsWith(QLatin1String("[2] ")) &&
                     line.contains(QLatin1String("fallback")))
            << line.toStdString();
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"a.mp4", "b.webm", "c.mkv", "subs.srt"}));
}
