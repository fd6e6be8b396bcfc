// test-label: media
// Every engine, failing: through a fake ffmpeg (one that exits 1 with a known last line, one that
// exits 0 and writes garbage where its output goes) with the in-process routes turned off, so
// that the ffmpeg routes run; on a source that is no video (empty, or text); with an output name
// too long to create. Each failure reaches the caller with its user text and its cause, writes
// "failed: <file>: <text> (<cause>)" to the run's log lines and to the system log, leaves nothing
// beside the source (which stays as it was), and is never reported as success.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/OptimizeFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

constexpr const char* kKnownLastLine = "Conversion failed: the fake encoder refused (engine failure test)";

// The system log while the scope lasts, from any thread.
class SystemLogCapture {
public:
    SystemLogCapture() {
        SystemLog::setCaptureForTesting([this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_ << line;
        });
    }
    ~SystemLogCapture() { SystemLog::setCaptureForTesting({}); }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
};

// A folder with a fake ffmpeg (`body`) and the real ffprobe beside it.
QString fakeToolFolder(const QString& body) {
    const QString folder = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), body);
    EXPECT_TRUE(QFile::link(test::ffprobePath(), QDir(folder).filePath(QStringLiteral("ffprobe"))));
    return folder;
}

QString exitsOne() {
    return fakeToolFolder(QStringLiteral("echo 'frame=    1 fps=0.0 q=0.0 size=0kB time=00:00:00.00' >&2\n"
                                         "echo '%1' >&2\n"
                                         "exit 1")
                              .arg(QLatin1String(kKnownLastLine)));
}

// Writes a few bytes that are no video to its last argument (unless that is a pipe or standard
// output) and says it succeeded.
QString writesGarbage() {
    return fakeToolFolder(
        QStringLiteral("out=\"${@: -1}\"\n"
                       "case \"$out\" in -|pipe:*|/dev/null|'') ;; *) printf 'no video' > \"$out\" ;; esac\n"
                       "exit 0"));
}

// Starts its output, then finds the disk full, as ffmpeg tells it: the write, the trailer, the
// closing, then the encoder's closing statistics and "Conversion failed!".
QString findsTheDiskFull() {
    QString statistics;
    for (const char* line : {"frame I:1     Avg QP:20.17  size:  4483", "frame P:34    Avg QP:26.57  size:  2047",
                             "mb I  I16..4: 38.0% 37.7% 24.3%", "8x8 transform intra:52.2% inter:30.7%",
                             "coded y,uvDC,uvAC intra: 10.7% 28.2% 24.8% inter: 5.4% 15.1% 12.5%",
                             "Weighted P-Frames: Y:0.0% UV:0.0%", "ref P L0: 57.7%  6.9% 21.2% 14.1%", "kb/s:278.72"}) {
        statistics += QStringLiteral("echo '[libx264 @ 0x5558e0299c80] %1' >&2\n").arg(QLatin1String(line));
    }
    return fakeToolFolder(
        QStringLiteral("out=\"${@: -1}\"\n"
                       "case \"$out\" in -|pipe:*|/dev/null|'') ;; *) printf 'partial' > \"$out\" ;; esac\n"
                       "echo 'frame=  176 fps= 87 q=28.0 size=       1kB time=00:00:04.68 bitrate=   1.0kbits/s' >&2\n"
                       "echo 'av_interleaved_write_frame(): No space left on device' >&2\n"
                       "echo \"Error writing trailer of $out: No space left on device\" >&2\n"
                       "echo \"Error closing file $out: No space left on device\" >&2\n") +
        statistics + QStringLiteral("echo 'Conversion failed!' >&2\nexit 1"));
}

QString logo() { return test::solidLogo({120, 60}, QColor(255, 0, 255)); }

QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

struct Failure {
    QString text;
    QString cause;
};

// Runs `engine` on a copy of `source` named `name` in a folder of its own and checks that it
// fails as every engine must; returns the failure (empty when the run did not fail).
// `occupied`: folders made beside the source first (they must stay).
std::optional<Failure> runToFailure(const test::EngineCase& engine, const QString& source,
                                    const SystemLogCapture& systemLog, const QString& name = QStringLiteral("clip.mp4"),
                                    const QStringList& occupied = {}) {
    const QString folder = test::makeTempFolder(QStringLiteral("failing"));
    for (const QString& entry : occupied) EXPECT_TRUE(QDir(folder).mkdir(entry));
    const QString input = folder + QLatin1Char('/') + name;
    EXPECT_TRUE(QFile::copy(source, input));
    const QByteArray sourceBytes = [&] {
        QFile file(input);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const qsizetype systemLinesBefore = systemLog.lines().size();

    test::EngineLog log;
    std::optional<Failure> failure;
    try {
        const QString output = engine.run(input, log.events());
        ADD_FAILURE() << "reported success: " << output.toStdString() << "\n" << log.tail().toStdString();
        return std::nullopt;
    } catch (const CancellationError&) {
        ADD_FAILURE() << "ended as cancelled";
        return std::nullopt;
    } catch (const std::exception& error) {
        failure = Failure{describe(error), describeDetail(error)};
    }

    EXPECT_FALSE(failure->text.isEmpty());
    EXPECT_FALSE(failure->cause.isEmpty()) << "no cause for \"" << failure->text.toStdString() << "\"";

    // The failure line, with the file and the cause, in the run's log lines and the system log.
    const auto isFailureLine = [&](const QString& line) {
        return line.startsWith(QLatin1String("failed: ")) && line.contains(QFileInfo(name).completeBaseName()) &&
               line.contains(failure->text) && line.contains(failure->cause);
    };
    const QStringList logLines = log.lines();
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), isFailureLine)) << log.tail().toStdString();
    const QStringList systemLines = systemLog.lines().mid(systemLinesBefore);
    EXPECT_TRUE(std::any_of(systemLines.begin(), systemLines.end(), isFailureLine))
        << systemLines.join(QLatin1Char('\n')).toStdString();

    // Nothing beside the source (and what was there), which is as it was.
    QStringList expected = QStringList{name} + occupied;
    expected.sort();
    EXPECT_EQ(folderEntries(folder), expected);
    QFile file(input);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == sourceBytes) << "the source changed";
    return failure;
}

}  // namespace

TEST(EngineFailuresTest, EngineRunningAFailingFfmpegTellsWhyAndLeavesNothing) {
    // A source every engine re-encodes (Smart Optimize too: its rate is far above its target).
    const QString source = test::optimizeClip(test::OptimizeClip::highRate);
    ASSERT_FALSE(source.isEmpty());
    test::EngineSetup setup;
    setup.logo = logo();
    // The user texts are the engines' own; the cause carries the fake's last line.
    const std::vector<std::pair<QString, QString>> expectedTexts{
        {"Join", "The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"},
        {"Optimize", "The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"},
        {"Full watermark", "The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"},
        {"Hidden watermark", "The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"},
        {"Intro/Outro", "ffmpeg failed"},
    };
    QStringList names;
    for (const auto& [name, text] : expectedTexts) names << name;
    const std::vector<test::EngineCase> engines = test::engineCases(setup, names);
    ASSERT_EQ(engines.size(), expectedTexts.size());

    const ToolLookup::ScopedFFmpegRoutesOnlyForTesting ffmpegOnly;
    const SystemLogCapture systemLog;
    for (const bool garbage : {false, true}) {
        const ToolLookup::ScopedSearchFoldersForTesting tools({garbage ? writesGarbage() : exitsOne()});
        for (std::size_t i = 0; i < engines.size(); ++i) {
            const test::EngineCase& engine = engines[i];
            SCOPED_TRACE(engine.name.toStdString() + (garbage ? ", ffmpeg writes garbage" : ", ffmpeg exits 1"));
            const std::optional<Failure> failure = runToFailure(engine, source, systemLog);
            if (!failure || garbage) continue;
            EXPECT_EQ(failure->text, expectedTexts[i].second);
            EXPECT_TRUE(failure->cause.contains(QLatin1String(kKnownLastLine)) ||
                        systemLog.lines().join(QLatin1Char('\n')).contains(QLatin1String(kKnownLastLine)))
                << failure->cause.toStdString();
        }
    }
}

// A full disk under the ffmpeg routes: every engine says the disk is full, naming the folder
// (the watermark's, where it writes beside the source: that folder), none of ffmpeg's statistics
// reach what the user reads, and the partial file goes.
TEST(EngineFailuresTest, EngineFindingTheDiskFullSaysSoAndLeavesNothing) {
    const QString source = test::optimizeClip(test::OptimizeClip::highRate);
    ASSERT_FALSE(source.isEmpty());
    test::EngineSetup setup;
    setup.logo = logo();
    const QStringList names{"Join", "Optimize", "Full watermark", "Hidden watermark", "Intro/Outro"};
    const std::vector<test::EngineCase> engines = test::engineCases(setup, names);
    ASSERT_EQ(engines.size(), std::size_t(names.size()));

    const ToolLookup::ScopedFFmpegRoutesOnlyForTesting ffmpegOnly;
    const SystemLogCapture systemLog;
    const ToolLookup::ScopedSearchFoldersForTesting tools({findsTheDiskFull()});
    const QString diskFull = QStringLiteral("no space left on the disk that holds ");
    for (const test::EngineCase& engine : engines) {
        SCOPED_TRACE(engine.name.toStdString());
        const std::optional<Failure> failure = runToFailure(engine, source, systemLog);
        if (!failure) continue;
        EXPECT_TRUE(failure->cause.contains(diskFull)) << failure->cause.toStdString();
        if (engine.name.contains(QLatin1String("watermark"))) {
            const QRegularExpression sourceFolder(QRegularExpression::anchoredPattern(
                QRegularExpression::escape(diskFull + test::testTempDir()) + QStringLiteral("/failing-[0-9a-f]{8}")));
            EXPECT_TRUE(sourceFolder.match(failure->cause).hasMatch()) << failure->cause.toStdString();
        }
        for (const char* statistics : {"libx264", "frame=", "Conversion failed"}) {
            EXPECT_FALSE(failure->text.contains(QLatin1String(statistics)) || failure->cause.contains(QLatin1String(statistics)))
                << failure->cause.toStdString();
        }
    }
}

TEST(EngineFailuresTest, EngineOnASourceThatIsNoVideoTellsWhyAndLeavesNothing) {
    test::EngineSetup setup;
    setup.logo = logo();
    const SystemLogCapture systemLog;
    for (const test::Fixture fixture : {test::Fixture::zeroByte, test::Fixture::notAVideo}) {
        const QString source = test::fixture(fixture);
        ASSERT_FALSE(source.isEmpty());
        for (const test::EngineCase& engine : test::engineCases(setup)) {
            SCOPED_TRACE(engine.name.toStdString() +
                         (fixture == test::Fixture::zeroByte ? ", empty file" : ", text file"));
            const std::optional<Failure> failure = runToFailure(engine, source, systemLog);
            if (failure) {
                EXPECT_TRUE(failure->cause.contains(QLatin1String("clip.mp4"))) << failure->cause.toStdString();
            }
        }
    }
}

// An output name longer than a folder entry may be (255 bytes) cannot be created: the engine
// says so and names the file.
TEST(EngineFailuresTest, EngineWhoseOutputNameIsTooLongTellsWhyAndLeavesNothing) {
    const QString source = test::optimizeClip(test::OptimizeClip::highRate);
    ASSERT_FALSE(source.isEmpty());
    test::EngineSetup setup;
    setup.logo = logo();
    const QString name = QString(248, QLatin1Char('n')) + QStringLiteral(".mp4");  // 252 bytes: the source fits
    const SystemLogCapture systemLog;
    // (The join names its output after the first clip, shortened to fit: it succeeds.)
    for (const test::EngineCase& engine :
         test::engineCases(setup, {"Cut", "Encode", "Optimize", "Full watermark", "Full watermark ffmpeg",
                                   "Hidden watermark", "Intro/Outro", "Intro/Outro ffmpeg", "Thumb", "Face Find"})) {
        SCOPED_TRACE(engine.name.toStdString());
        runToFailure(engine, source, systemLog, name);
    }
}

// A folder where the output goes is never removed or written into: the engine says so.
TEST(EngineFailuresTest, EngineWithAFolderInItsOutputsPlaceTellsWhyAndLeavesIt) {
    const QString source = test::optimizeClip(test::OptimizeClip::highRate);
    ASSERT_FALSE(source.isEmpty());
    test::EngineSetup setup;
    setup.logo = logo();
    const SystemLogCapture systemLog;
    // (The join numbers its output past whatever is there: it succeeds.)
    for (const test::EngineCase& engine :
         test::engineCases(setup, {"Cut", "Encode", "Optimize", "Full watermark", "Hidden watermark", "Intro/Outro",
                                   "Thumb", "Face Find"})) {
        SCOPED_TRACE(engine.name.toStdString());
        runToFailure(
            engine, source, systemLog, QStringLiteral("clip.mp4"),
            {QStringLiteral("clip copy.jpg"), QStringLiteral("clip copy.mp4"), QStringLiteral("clip_intro.mp4")});
    }
}

// A file cut off after its index (an MP4 whose index is at the front, half of its data gone)
// probes at its full length but stops halfway: every route says so before any work, leaves
// nothing and keeps the source (the overwrite policies included).
TEST(EngineFailuresTest, EngineOnASourceCutShortTellsWhyAndLeavesNothing) {
    const QString source = test::fixture(test::Fixture::truncated);
    ASSERT_FALSE(source.isEmpty());
    test::EngineSetup setup;
    setup.logo = logo();
    std::vector<test::EngineCase> engines =
        test::engineCases(setup, {"Join", "Cut", "Encode", "Full watermark", "Full watermark ffmpeg", "Hidden watermark",
                                  "Intro/Outro", "Intro/Outro ffmpeg", "Thumb", "Face Find"});
    engines.push_back({"Intro/Outro overwrite", test::EngineOutput::movie, AppMode::introOutro,
                       [&](const QString& input, const RunEvents& events) {
                           IntroOutroOverlaySettings settings;
                           settings.logoSourcePath = setup.logo;
                           settings.outputMode = IntroOutroOutputMode::overwrite;
                           return IntroOutroOverlayEngine::process(input, settings, events).outputURL;
                       }});
    const SystemLogCapture systemLog;
    for (const test::EngineCase& engine : engines) {
        SCOPED_TRACE(engine.name.toStdString());
        const std::optional<Failure> failure = runToFailure(engine, source, systemLog);
        if (!failure) continue;
        EXPECT_TRUE(failure->text.contains(QStringLiteral("\u201cclip.mp4\u201d is cut short"))) << failure->text.toStdString();
        EXPECT_TRUE(failure->cause.contains(QLatin1String("clip.mp4"))) << failure->cause.toStdString();
    }
}

// A file without a picture: the engines that draw on the picture say there is no video track.
TEST(EngineFailuresTest, EngineOnAnAudioOnlySourceSaysThereIsNoVideoTrack) {
    const QString source = test::fixture(test::Fixture::audioOnly);
    ASSERT_FALSE(source.isEmpty());
    const SystemLogCapture systemLog;
    for (const test::EngineCase& engine : test::engineCases(
             {}, {"Full watermark", "Full watermark ffmpeg", "Hidden watermark", "Thumb", "Face Find"})) {
        SCOPED_TRACE(engine.name.toStdString());
        const std::optional<Failure> failure = runToFailure(engine, source, systemLog);
        if (!failure) continue;
        EXPECT_TRUE(failure->cause.contains(QLatin1String("no video track"))) << failure->cause.toStdString();
    }
}
