// test-label: media
// A run killed hard (kill -9, power loss) in the middle of each engine: nothing appears under
// the output's name, the source is as it was, and what the run left (its work file, its work
// folders) is gone after the next start's cleanup. The engine runs in a child process (this test
// program, started again for one case), which is killed with SIGKILL once it reports progress,
// or, for a case that names a log line, once it logs that line (the child then holds the run
// there, so the kill lands at exactly that step).

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/MediaFixtures.h"
#include "support/OptimizeFixtures.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace kivo;

namespace {

const char* const caseVariable = "KIVO_KILLED_RUN_CASE";
const char* const inputVariable = "KIVO_KILLED_RUN_INPUT";

QString logo(const QString& folder) {
    const QString path = folder + QStringLiteral("/logo.png");
    QImage image(100, 50, QImage::Format_ARGB32);
    image.fill(QColor(255, 0, 255));
    image.save(path, "PNG");
    return path;
}

// 4 s of 640 × 360 with sound: long enough to be stopped midway.
QString longerClip() {
    test::ClipSpec spec;
    spec.seconds = 4;
    return test::clip(spec);
}

// 2 s of 320 × 240 at 6 Mbit/s: Smart Optimize must encode it (the planner copies a file of a
// rate already near its target).
QString highRateClip() { return test::optimizeClip(test::OptimizeClip::highRate); }

VideoOptimizer::Settings forcedOptimize(VideoOptimizer::OutputPolicy policy) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.outputPolicy = policy;
    return settings;
}

struct EngineCase {
    const char* name;
    QString output;  // the final output's file name beside the source
    std::function<void(const QString& input, const RunEvents& events)> run;
    std::function<QString()> source = longerClip;
    // Killed once a log line starts with this (the run held there); empty: at 30 % progress.
    QString killAtLine = {};
    // Killed while a file copy is under way (the copy held there).
    bool killInCopy = false;
    // A folder the run may make beside the source and leave (empty).
    QString emptyFolderMayStay = {};
    // Killed once progress reaches this (the run held there); 0: as above.
    double holdAtProgress = 0;
    // The log line only counts after a line that starts with this (empty: from the start).
    QString killAfterLine = {};
};

// 13 s of 320 × 180 with sound: long enough for the intro/outro's segment route.
QString segmentRouteClip() { return test::clip({.width = 320, .height = 180, .seconds = 13}); }

// A still picture at a low rate: Smart Optimize's gate leaves it as it is.
QString stillClip() { return test::optimizeClip(test::OptimizeClip::still); }

VideoOptimizer::Settings copiedAsItIs(VideoOptimizer::OutputPolicy policy) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::automatic;
    settings.outputPolicy = policy;
    return settings;
}

// 2 s of 160 × 90 with sound: a join of it takes each route quickly.
QString tinyClip() { return test::clip({.width = 160, .height = 90}); }

VideoItem joinClip(const QString& input, VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    const QFileInfo info(input);
    return VideoItem(input, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0, rotation,
                     std::nullopt, 2.0);
}

void joinOne(const VideoItem& clip, const RunEvents& events) {
    VideoJoiner::join({clip}, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                      std::make_shared<JoinCancellationToken>(), events.log, events.progress);
}

// The join's in-process route, as KIVOVIDEO_NATIVE_JOIN=1 turns it on (its stage lines go to the
// log, so the kill lands once its writer has started).
void nativeJoin(const QString& input, const RunEvents& events) {
    qputenv("KIVOVIDEO_NATIVE_JOIN", "1");
    qputenv("KIVOVIDEO_NATIVE_AUDIO_COPY", "1");
    const QFileInfo info(input);
    const VideoItem clip(input, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
    VideoJoiner::join({clip}, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                      std::make_shared<JoinCancellationToken>(), events.log, events.progress);
}

std::vector<EngineCase> engineCases() {
    return {
        {"cut", "clip copy.mp4", [](const QString& input, const RunEvents& events) { VideoCutter::cut(input, {10}, events); }},
        {"encode", "clip copy.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoEncoder::encode(input, {VideoEncodePreset::balanced}, events);
         }},
        {"watermark", "clip copy.mp4",
         [](const QString& input, const RunEvents& events) {
             WatermarkSettings settings;
             settings.logoSourcePath = logo(QFileInfo(input).absolutePath() + QStringLiteral("/.."));
             WatermarkRenderEngine::render(input, settings, events);
         }},
        {"intro-outro", "clip_intro.mp4",
         [](const QString& input, const RunEvents& events) {
             IntroOutroOverlaySettings settings;
             settings.logoSourcePath = logo(QFileInfo(input).absolutePath() + QStringLiteral("/.."));
             IntroOutroOverlayEngine::process(input, settings, events);
         }},
        {"thumb", "clip copy.jpg",
         [](const QString& input, const RunEvents& events) { VideoThumbExporter::exportSheet(input, events); }},
        {"face-find", "clip copy.jpg",
         [](const QString& input, const RunEvents& events) { FaceFindExporter::exportSheet(input, events); }},
        {"optimize", "clip copy.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoOptimizer::optimize(input, forcedOptimize(VideoOptimizer::OutputPolicy::copy), events);
         },
         highRateClip},
        // Killed while the finished encode is checked against the source: it must not be found
        // under the output's name (nor, under the overwrite policy, in the source's place).
        {"optimize-check", "clip copy.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoOptimizer::optimize(input, forcedOptimize(VideoOptimizer::OutputPolicy::overwrite), events);
         },
         highRateClip, QStringLiteral("stage validate quality=running")},
        {"native-join", "clip 2.mp4", nativeJoin, longerClip, QStringLiteral("Native Join: writer started")},
        // Each join route killed while it writes (or right after, before its file is placed).
        {"join-copy", "clip 2.mp4", [](const QString& input, const RunEvents& events) { joinOne(joinClip(input), events); },
         tinyClip, {}, false, {}, 0.3},
        {"join-passthrough", "clip 2.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoJoiner::setRouteHookForTesting([](VideoJoiner::JoinRoute route, bool) {
                 if (route == VideoJoiner::JoinRoute::concatCopy) throw std::runtime_error("copy stopped by test");
             });
             joinOne(joinClip(input), events);
         },
         // Its export is over before it reports progress: killed once its file is being checked.
         tinyClip, QStringLiteral("Output validate: probing streams")},
        {"join-composition", "clip 2.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoItem trimmed = joinClip(input);
             trimmed.trimStart = 0.5;
             joinOne(trimmed, events);
         },
         tinyClip, {}, false, {}, 0.75},
        // Killed in the final concat of the chunks.
        {"join-grouped", "clip 2.mp4",
         [](const QString& input, const RunEvents& events) {
             joinOne(joinClip(input, VideoItem::Rotation::left), events);
         },
         tinyClip, {}, false, {}, 0.961},
        // A copy whose sound runs 1 s past its picture fails its check: killed while its remuxed
        // repair is checked.
        {"join-repair", "clip 2.mp4", [](const QString& input, const RunEvents& events) { joinOne(joinClip(input), events); },
         [] { return test::clip({.width = 160, .height = 90, .seconds = 1, .audioSeconds = 2}); },
         QStringLiteral("Output validate: probing streams"),
         false, {}, 0, QStringLiteral("Output normalize: remux timestamps")},
        {"intro-outro-segments", "clip_intro.mp4",
         [](const QString& input, const RunEvents& events) {
             const ToolLookup::ScopedFFmpegRoutesOnlyForTesting ffmpegOnly;
             IntroOutroOverlaySettings settings;
             settings.logoSourcePath = logo(QFileInfo(input).absolutePath() + QStringLiteral("/.."));
             settings.duration = 1;
             IntroOutroOverlayEngine::process(input, settings, events);
         },
         segmentRouteClip},
        // Files the gate leaves as they are: copied beside the source, or into "backup/".
        {"optimize-fast-path-copy", "clip.optimized.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoOptimizer::optimize(input, copiedAsItIs(VideoOptimizer::OutputPolicy::copy), events);
         },
         stillClip, {}, true},
        {"optimize-backup-copy", "backup/clip.mp4",
         [](const QString& input, const RunEvents& events) {
             VideoOptimizer::optimize(input, copiedAsItIs(VideoOptimizer::OutputPolicy::backup), events);
         },
         stillClip, {}, true, QStringLiteral("backup")},
    };
}

// Where the child notes its temporary folder: beside the videos' folder, not in it.
QString tmpdirNote(const QString& input) { return QFileInfo(input).absolutePath() + QStringLiteral("/../child.tmpdir"); }

void sayUnderWay() {
    std::fputs("under way\n", stdout);
    std::fflush(stdout);
}

}  // namespace

// The child's side: runs one engine case on the given input and says when it is under way.
TEST(KilledRunsTest, ChildRun) {
    const QByteArray which = qgetenv(caseVariable);
    if (which.isEmpty()) GTEST_SKIP() << "only run as the child of EveryEngineLeavesNothingBehind";
    const QString input = QString::fromLocal8Bit(qgetenv(inputVariable));
    // Where this process keeps its temporary files (the parent cleans them up after the kill).
    QFile where(tmpdirNote(input));
    ASSERT_TRUE(where.open(QIODevice::WriteOnly));
    where.write(QFile::encodeName(QDir::tempPath()) + '\n' + qgetenv("XDG_CACHE_HOME"));
    where.close();
    for (const EngineCase& engine : engineCases()) {
        if (which != engine.name) continue;
        std::atomic<bool> said{false};
        RunEvents events;
        if (engine.killInCopy) {
            FileOps::setStepHookForTesting([](FileOps::FileStep step) {
                if (step != FileOps::FileStep::copy) return;
                sayUnderWay();
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
            });
        } else if (engine.holdAtProgress > 0) {
            events.progress = [&engine](double value) {
                if (value < engine.holdAtProgress) return;
                sayUnderWay();
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
            };
        } else if (engine.killAtLine.isEmpty()) {
            events.progress = [&said](double value) {
                if (value >= 0.3 && !said.exchange(true)) sayUnderWay();
            };
        } else {
            auto armed = std::make_shared<std::atomic<bool>>(engine.killAfterLine.isEmpty());
            events.log = [&engine, armed](const QString& line) {
                if (!engine.killAfterLine.isEmpty() && line.startsWith(engine.killAfterLine)) *armed = true;
                if (!*armed || !line.startsWith(engine.killAtLine)) return;
                sayUnderWay();
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until killed
            };
        }
        engine.run(input, events);
    }
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

TEST(KilledRunsTest, EveryEngineLeavesNothingBehind) {
    for (const EngineCase& engine : engineCases()) {
        SCOPED_TRACE(engine.name);
        const QString folder = test::makeTempFolder(QStringLiteral("killed")) + QStringLiteral("/videos");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString input = folder + QStringLiteral("/clip.mp4");
        ASSERT_TRUE(QFile::copy(engine.source(), input));
        const QByteArray original = test::fileChecksum(input);

        ChildProcess child({QCoreApplication::applicationFilePath(),
                            {QStringLiteral("--gtest_filter=KilledRunsTest.ChildRun")},
                            {},
                            std::chrono::milliseconds(100)});
        std::atomic<bool> underWay{false};
        std::atomic<bool> finished{false};
        std::atomic<qint64> pid{0};
        QByteArray seen;
        child.setStdoutHandler([&](const QByteArray& chunk) {
            seen += chunk;
            if (seen.contains("under way") && !underWay.exchange(true)) ::kill(static_cast<pid_t>(pid.load()), SIGKILL);
            if (seen.contains("finished")) finished = true;
        });
        qputenv(caseVariable, engine.name);
        qputenv(inputVariable, QFile::encodeName(input));
        child.start();
        pid = child.pid();
        qunsetenv(caseVariable);
        qunsetenv(inputVariable);
        const std::optional<ChildExitStatus> status = child.waitForExit(std::chrono::minutes(2));
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(underWay.load()) << "the run never got under way: " << seen.toStdString();
        EXPECT_FALSE(finished.load()) << "the run ended before it was killed";
        EXPECT_FALSE(status->exited);

        // Nothing under the output's name, nor under any other name a user would take for it.
        EXPECT_FALSE(QFileInfo::exists(folder + QLatin1Char('/') + engine.output));
        // What is there besides the source: nothing (but the one folder a case may make, empty).
        const auto entriesBesideTheSource = [&](QDir::Filters filters) {
            QStringList entries = QDir(folder).entryList(filters | QDir::NoDotAndDotDot);
            if (!engine.emptyFolderMayStay.isEmpty() && entries.removeOne(engine.emptyFolderMayStay)) {
                const QString made = folder + QLatin1Char('/') + engine.emptyFolderMayStay;
                const QStringList inside = QDir(made).entryList(filters | QDir::NoDotAndDotDot);
                for (const QString& entry : inside) entries << engine.emptyFolderMayStay + QLatin1Char('/') + entry;
            }
            return entries;
        };
        EXPECT_EQ(entriesBesideTheSource(QDir::AllEntries), QStringList{"clip.mp4"});
        EXPECT_EQ(test::fileChecksum(input), original) << "the source was changed";

        // The next start removes what the killed run left (in its own temporary folder's records).
        QFile where(tmpdirNote(input));
        ASSERT_TRUE(where.open(QIODevice::ReadOnly));
        const QList<QByteArray> childFolders = where.readAll().split('\n');
        where.close();
        QFile::remove(where.fileName());
        ASSERT_EQ(childFolders.size(), 2);
        const QByteArray childTemp = childFolders[0];
        const QByteArray ownTemp = qgetenv("TMPDIR");
        const QByteArray ownCache = qgetenv("XDG_CACHE_HOME");
        qputenv("TMPDIR", childTemp);
        qputenv("XDG_CACHE_HOME", childFolders[1]);
        FileOps::removeStalePartialOutputs();
        FileOps::removeStaleTemporaryFolders();
        qputenv("TMPDIR", ownTemp);
        qputenv("XDG_CACHE_HOME", ownCache);
        EXPECT_EQ(entriesBesideTheSource(QDir::AllEntries | QDir::Hidden), QStringList{"clip.mp4"});
        EXPECT_TRUE(test::entriesWithPrefix(QString::fromLocal8Bit(childTemp), QStringLiteral("kivo-")).isEmpty());
        EXPECT_TRUE(QDir(QString::fromLocal8Bit(childFolders[1]) + QStringLiteral("/kivo-video/partial-outputs"))
                        .entryList(QDir::Files)
                        .isEmpty())
            << "records left";
    }
}
