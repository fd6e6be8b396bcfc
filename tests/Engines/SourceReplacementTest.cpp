// test-label: media
// Overwrite and backup replace a source only with a file that keeps what the source had: the
// container family its name says and every audio and subtitle stream. Otherwise the run fails
// with an error naming what would be lost and the source stays as it was ("Create Copy" still
// writes the MP4 beside it). Intro/Outro decides that from the source's probe, before any render
// starts ("kept the source: ..."). Under Smart Optimize's overwrite, a result not smaller than its
// source never replaces it.

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Engines/Shared/EngineError.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/OptimizeFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Makes `output` with ffmpeg from `arguments` (inputs and mapping, without the output).
QString made(const QStringList& arguments, const QString& output) {
    const ChildProcess::Output ffmpeg =
        ChildProcess::run(test::ffmpegPath(), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments + QStringList{output},
                          std::chrono::minutes(1));
    EXPECT_TRUE(ffmpeg.status.success()) << ffmpeg.standardError.toStdString();
    return output;
}

const QStringList kLavfiSources{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
                                "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                "-f", "lavfi", "-i", "sine=frequency=660:duration=1"};

QString subtitles(const QString& folder) {
    const QString path = QDir(folder).filePath(QStringLiteral("subs.srt"));
    test::writeFile(path, "1\n00:00:00,000 --> 00:00:00,900\nhello\n");
    return path;
}

// The sources a replacement must keep whole, each in a folder of its own.
struct Source {
    const char* name;
    std::function<QString(const QString& folder)> make;
    QStringList losses;  // words the error must hold (a second audio stream some routes keep)
    QString refusal;     // Intro/Outro's reason, decided before any work
};

std::vector<Source> sources() {
    return {
        {"vp9.webm",
         [](const QString& folder) {
             return made(kLavfiSources.mid(0, 8) + QStringList{"-c:v", "libvpx-vp9", "-b:v", "200k", "-c:a", "libopus"},
                         QDir(folder).filePath(QStringLiteral("vp9.webm")));
         },
         {"WebM container"},
         ".webm cannot be replaced by MP4 data"},
        {"two-audio.mkv",
         [](const QString& folder) {
             return made(kLavfiSources + QStringList{"-i", subtitles(folder), "-map", "0:v", "-map", "1:a", "-map", "2:a",
                                                     "-map", "3:s", "-c:v", "libx264", "-c:a", "aac", "-c:s", "srt"},
                         QDir(folder).filePath(QStringLiteral("two-audio.mkv")));
         },
         {"Matroska container"},
         ".mkv cannot be replaced by MP4 data"},
        // The name says MP4: only the streams decide.
        {"two-audio.mp4",
         [](const QString& folder) {
             return made(kLavfiSources + QStringList{"-i", subtitles(folder), "-map", "0:v", "-map", "1:a", "-map", "2:a",
                                                     "-map", "3:s", "-c:v", "libx264", "-c:a", "aac", "-c:s", "mov_text"},
                         QDir(folder).filePath(QStringLiteral("two-audio.mp4")));
         },
         {"1 subtitle stream of 1"},
         "MP4 data would lose 1 subtitle stream of 1"},
    };
}

QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    names.removeOne(QStringLiteral("subs.srt"));
    return names;
}

}  // namespace

TEST(SourceReplacementTest, OverwriteAndBackupRefuseToLoseWhatTheSourceHas) {
    IntroOutroOverlaySettings introOutro;
    introOutro.logoSourcePath = test::solidLogo({40, 20}, QColor(255, 0, 255));
    introOutro.duration = 0.4;
    VideoOptimizer::Settings optimize;
    optimize.mode = VideoOptimizer::Mode::force;
    optimize.preset = VideoOptimizer::QualityPreset::fast;
    optimize.outputPolicy = VideoOptimizer::OutputPolicy::overwrite;

    struct Policy {
        const char* name;
        std::function<QString(const QString& input, const RunEvents& events)> run;
        bool beforeWork = false;  // refuses from the probe, before any render
        bool firstAudioOnly = false;  // its MP4 carries the first sound only
    };
    const auto introOutroAs = [&](IntroOutroOutputMode mode) {
        return [&, mode](const QString& input, const RunEvents& events) {
            IntroOutroOverlaySettings settings = introOutro;
            settings.outputMode = mode;
            return IntroOutroOverlayEngine::process(input, settings, events).outputURL;
        };
    };
    const std::vector<Policy> policies{
        {"Intro/Outro overwrite", introOutroAs(IntroOutroOutputMode::overwrite), true},
        {"Intro/Outro backup", introOutroAs(IntroOutroOutputMode::backup), true},
        {"Intro/Outro overwrite ffmpeg", test::ffmpegRouteOnly(introOutroAs(IntroOutroOutputMode::overwrite)), true},
        {"Optimize overwrite",
         [&](const QString& input, const RunEvents& events) { return VideoOptimizer::optimize(input, optimize, events).outputURL; },
         true},
    };
    for (const Source& source : sources()) {
        for (const Policy& policy : policies) {
            SCOPED_TRACE(std::string(policy.name) + ", " + source.name);
            const QString folder = test::makeTempFolder(QStringLiteral("replace"));
            const QString input = source.make(folder);
            const QByteArray before = test::fileChecksum(input);
            test::EngineLog log;
            try {
                const QString output = policy.run(input, log.events());
                ADD_FAILURE() << "replaced by " << output.toStdString();
            } catch (const EngineError& error) {
                EXPECT_EQ(error.value(), EngineErrorCode::sourceNotKept);
                const QString text = describe(error);
                if (policy.beforeWork) {
                    // Every source has two sounds: a route that carries the first one only loses one.
                    QString refusal = source.refusal;
                    const QString lose = QStringLiteral("MP4 data would lose ");
                    if (policy.firstAudioOnly && refusal.startsWith(lose)) {
                        refusal = lose + QStringLiteral("1 audio stream of 2 and ") + refusal.mid(lose.size());
                    }
                    EXPECT_EQ(text, QStringLiteral("kept the source: ") + refusal);
                    EXPECT_TRUE(describeDetail(error).contains(QLatin1String(source.name)));
                    // No route started: no render stage, no fallback.
                    for (const QString& line : log.lines()) {
                        EXPECT_FALSE(line == QLatin1String("Native metal render") || line.startsWith(QLatin1String("Full encode")) ||
                                     line == QLatin1String("Segment pipeline") || line.startsWith(QLatin1String("native render fallback")))
                            << line.toStdString();
                    }
                } else {
                    EXPECT_TRUE(text.contains(QLatin1String(source.name))) << text.toStdString();
                    for (const QString& loss : source.losses) EXPECT_TRUE(text.contains(loss)) << text.toStdString();
                    EXPECT_TRUE(text.contains(QStringLiteral("\u201cCreate Copy\u201d"))) << text.toStdString();
                }
            }
            EXPECT_EQ(test::fileChecksum(input), before) << "the source changed";
            EXPECT_EQ(entries(folder), QStringList{QString::fromLatin1(source.name)});
        }
    }

    // "Create Copy" writes the MP4 beside a source it could not replace.
    const QString folder = test::makeTempFolder(QStringLiteral("copy"));
    const QString webm = sources().front().make(folder);
    const auto copied = IntroOutroOverlayEngine::process(webm, introOutro);
    EXPECT_EQ(QFileInfo(copied.outputURL).fileName(), QStringLiteral("vp9_intro.mp4"));
}

// A forced re-encode that comes out larger than its source leaves the source in place under the
// overwrite policy, and says why.
TEST(SourceReplacementTest, OptimizeOverwriteKeepsASourceTheResultIsNotSmallerThan) {
    const QString folder = test::makeTempFolder(QStringLiteral("larger"));
    const QString input = test::copyInto(folder, QStringLiteral("still.mp4"), test::optimizeClip(test::OptimizeClip::still));
    const QByteArray before = test::fileChecksum(input);
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    settings.outputPolicy = VideoOptimizer::OutputPolicy::overwrite;
    test::EngineLog log;
    const VideoOptimizer::Result result = VideoOptimizer::optimize(input, settings, log.events());
    EXPECT_EQ(result.outputURL, QFileInfo(input).absoluteFilePath());
    EXPECT_FALSE(result.didOptimize);
    EXPECT_EQ(test::fileChecksum(input), before);
    EXPECT_TRUE(log.lines().join(u'\n').contains(QLatin1String("overwrite kept the source: the new file ("))) << log.tail().toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"still.mp4"});
}

// Two audio streams and no subtitles in an MP4: every route keeps both, so the first one replaces it.
TEST(SourceReplacementTest, IntroOutroOverwriteKeepsEveryAudioStreamOfAnMp4) {
    const QString folder = test::makeTempFolder(QStringLiteral("two-audio"));
    const QString input = made(kLavfiSources + QStringList{"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264",
                                                           "-c:a", "aac"},
                               QDir(folder).filePath(QStringLiteral("two-audio.mp4")));
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = test::solidLogo({40, 20}, QColor(255, 0, 255));
    settings.duration = 0.4;
    settings.outputMode = IntroOutroOutputMode::overwrite;
    test::EngineLog log;
    const IntroOutroOverlayResult result = IntroOutroOverlayEngine::process(input, settings, log.events());
    EXPECT_EQ(result.outputURL, input);
    EXPECT_EQ(result.method, QStringLiteral("native-single-pass")) << log.tail().toStdString();
    EXPECT_EQ(test::ffprobeJson(input).count("\"codec_type\": \"audio\""), 2) << "both audio streams kept";
    EXPECT_EQ(entries(folder), QStringList{"two-audio.mp4"});
}
