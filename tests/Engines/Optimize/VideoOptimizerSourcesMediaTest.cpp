// test-label: media
// Smart Optimize on sources whose packets are not simply what they show: a clip trimmed by stream
// copy (an edit list hides the footage since the key frame before the cut), a transport stream
// whose time starts at 1000 s, and an odd-sized picture. A pass-through keeps what the first
// pictures need, the checks decode the start, and the SSIM of a lossless copy is 1.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/SourceCompleteness.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/PacketIndex.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;
using namespace kivo::VideoOptimizer;
using kivo::test::Fixture;

namespace {

QByteArray sha1(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1);
}

double movieLength(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    return root.value("format").toObject().value("duration").toString().toDouble();
}

struct Lines {
    std::mutex mutex;
    QStringList lines;
    RunEvents events() {
        RunEvents events;
        events.log = [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
        return events;
    }
    QString text() {
        std::lock_guard lock(mutex);
        return lines.join(QLatin1Char('\n'));
    }
};

Result forceOptimize(const QString& input, OutputPolicy policy, Lines& lines) {
    Settings settings;
    settings.mode = Mode::force;
    settings.preset = QualityPreset::balanced;
    settings.outputPolicy = policy;
    return optimize(input, settings, lines.events());
}

// A forced optimize that must pass the source through: its result, none (the test failed) when it
// threw.
std::optional<Result> passedThrough(const QString& input, Lines& lines) {
    try {
        Result result = forceOptimize(input, OutputPolicy::copy, lines);
        EXPECT_TRUE(lines.text().contains(QStringLiteral("route=Passthrough"))) << lines.text().toStdString();
        return result;
    } catch (const std::exception& error) {
        ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << lines.text().toStdString();
    }
    return std::nullopt;
}

QString runFFmpeg(const QStringList& arguments, const QString& output) {
    const auto run = ChildProcess::run(test::ffmpegPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"),
                                                                       QStringLiteral("-y")} +
                                                                arguments + QStringList{output});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return output;
}

// The SSIM the check logged ("validation ssim=0.9987"); none without one.
std::optional<double> reportedSSIM(Lines& lines) {
    const QString prefix = QStringLiteral("validation ssim=");
    std::lock_guard lock(lines.mutex);
    for (const QString& line : lines.lines) {
        if (!line.startsWith(prefix)) continue;
        bool ok = false;
        const double value = line.mid(prefix.size()).section(QLatin1Char(' '), 0, 0).toDouble(&ok);
        if (ok) return value;
    }
    return std::nullopt;
}

}  // namespace

TEST(VideoOptimizerSourcesMediaTest, ATrimmedByCopySourcePassesThroughWithADecodableStart) {
    const QString fixture = test::fixture(Fixture::trimmedByCopy);
    ASSERT_FALSE(fixture.isEmpty());
    for (const OutputPolicy policy : {OutputPolicy::copy, OutputPolicy::backup, OutputPolicy::overwrite}) {
        SCOPED_TRACE(static_cast<int>(policy));
        const QString input = test::copyToNewFolder(fixture, QStringLiteral("clip.mp4"));
        const QByteArray before = sha1(input);
        Lines lines;
        Result result;
        try {
            result = forceOptimize(input, policy, lines);
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << lines.text().toStdString();
        }
        EXPECT_TRUE(lines.text().contains(QStringLiteral("route=Passthrough"))) << lines.text().toStdString();
        if (policy == OutputPolicy::overwrite) {
            EXPECT_EQ(result.outputURL, input);
        } else {
            EXPECT_NE(result.outputURL, input);
            EXPECT_EQ(sha1(input), before) << "the source is unchanged";
        }
        // Shown from 3.3 s of the base clip for 1.7 s, the first picture decodable.
        const VideoStart start = readVideoStart(result.outputURL);
        ASSERT_TRUE(start.firstShown && start.firstDecoded);
        EXPECT_NEAR(*start.firstDecoded, *start.firstShown, 0.001);
        EXPECT_NEAR(movieLength(result.outputURL), 1.7, 0.03);
        const test::DecodedVideo video = test::decodeVideo(result.outputURL, 1);
        ASSERT_EQ(video.frames.size(), 1u);
        const QImage& first = video.frames.front();
        EXPECT_NEAR(test::bandTime(first, QRect(0, first.height() - first.height() / 8, first.width(), first.height() / 8),
                                   25, 6),
                    3.32, 0.02);
        const std::optional<double> ssim = reportedSSIM(lines);
        ASSERT_TRUE(ssim.has_value()) << lines.text().toStdString();
        EXPECT_GT(*ssim, 0.999);
    }
}

// A copy that starts between key frames cannot show its first pictures: the check decodes the
// start and fails it, whatever its SSIM would say.
TEST(VideoOptimizerSourcesMediaTest, AFileWhoseFirstPicturesCannotBeDecodedFails) {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.gop = 50;
    const QString base = test::clip(spec);
    const QString folder = test::makeTempFolder(QStringLiteral("undecodable"));
    const QString broken = runFFmpeg({QStringLiteral("-i"), base, QStringLiteral("-ss"), QStringLiteral("0.6"),
                                      QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-copyinkf")},
                                     QDir(folder).filePath(QStringLiteral("broken.mp4")));
    Lines lines;
    EXPECT_THROW(validateOutputStartDecodes(broken, lines.events().log), VideoProcessingError);
    EXPECT_TRUE(lines.text().startsWith(QStringLiteral("timeline validate failed: the first pictures cannot be decoded")))
        << lines.text().toStdString();
    Lines sound;
    EXPECT_NO_THROW(validateOutputStartDecodes(base, sound.events().log)) << sound.text().toStdString();
    EXPECT_NO_THROW(validateOutputStartDecodes(test::fixture(Fixture::trimmedByCopy), sound.events().log))
        << sound.text().toStdString();
}

// Lossless pass-throughs measure an SSIM of 1 whatever the container's clock and the picture's
// size: a transport stream whose time starts at 1000 s, a 4 s one as ffmpeg writes it (its sound
// from 1.46 s, its picture from 1.48 s, one key frame: the pass-through's later windows are read
// from that key frame, far before them), and a 641x361 picture.
TEST(VideoOptimizerSourcesMediaTest, ALosslessPassThroughMeasuresOne) {
    const QString folder = test::makeTempFolder(QStringLiteral("ssim-sources"));
    const QString transport = runFFmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=size=320x180:rate=25:duration=3"), QStringLiteral("-f"), QStringLiteral("lavfi"),
         QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000:duration=3"), QStringLiteral("-c:v"),
         QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("25"), QStringLiteral("-pix_fmt"),
         QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-output_ts_offset"),
         QStringLiteral("1000"), QStringLiteral("-f"), QStringLiteral("mpegts")},
        QDir(folder).filePath(QStringLiteral("camera.ts")));
    const QString shortTransport = runFFmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=size=160x90:rate=25:duration=4"), QStringLiteral("-f"), QStringLiteral("lavfi"),
         QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000:duration=4"), QStringLiteral("-c:v"),
         QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
         QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("mpegts")},
        QDir(folder).filePath(QStringLiteral("short.ts")));
    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    const QString oddClip = runFFmpeg({QStringLiteral("-i"), test::clip(small), QStringLiteral("-vf"),
                                       QStringLiteral("format=yuv444p,pad=641:361:0:0:gray"), QStringLiteral("-c:v"),
                                       QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("copy")},
                                      QDir(folder).filePath(QStringLiteral("odd.mp4")));
    ASSERT_EQ(test::firstStreamJson(oddClip, QStringLiteral("video")).value("width").toInt(), 641);

    for (const QString& input : {transport, shortTransport, oddClip}) {
        SCOPED_TRACE(QFileInfo(input).fileName().toStdString());
        Lines lines;
        ASSERT_TRUE(passedThrough(input, lines));
        const std::optional<double> ssim = reportedSSIM(lines);
        ASSERT_TRUE(ssim.has_value()) << lines.text().toStdString();
        EXPECT_GT(*ssim, 0.999);
    }

    // An encoder that crops the odd column and row: compared cropped with cropped.
    const QString cropped = runFFmpeg({QStringLiteral("-i"), oddClip, QStringLiteral("-vf"),
                                       QStringLiteral("crop=640:360:0:0"), QStringLiteral("-c:v"),
                                       QStringLiteral("libx264"), QStringLiteral("-qp"), QStringLiteral("0"),
                                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv444p")},
                                      QDir(folder).filePath(QStringLiteral("cropped.mp4")));
    const std::optional<double> ssim = evaluateSSIM(oddClip, cropped);
    ASSERT_TRUE(ssim.has_value());
    EXPECT_GT(*ssim, 0.999);
}

// Only a source whose data ends before the length its header gives fails the check before every
// route: whole files of each container pass (a lead-in and an edit list included); an MP4 whose
// index lists packets past its end and a Matroska file cut short (no index to tell) fail.
TEST(VideoOptimizerSourcesMediaTest, OnlyASourceCutShortFailsTheWholenessCheck) {
    const QString folder = test::makeTempFolder(QStringLiteral("whole-sources"));
    const QString landscape = test::fixture(Fixture::landscape25);
    const QString matroska = runFFmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("testsrc2=size=160x90:rate=25:duration=4"), QStringLiteral("-c:v"),
                                        QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")},
                                       QDir(folder).filePath(QStringLiteral("whole.mkv")));
    const QString transport = runFFmpeg({QStringLiteral("-i"), landscape, QStringLiteral("-c"), QStringLiteral("copy"),
                                         QStringLiteral("-f"), QStringLiteral("mpegts")},
                                        QDir(folder).filePath(QStringLiteral("whole.ts")));
    for (const QString& whole : {landscape, test::fixture(Fixture::trimmedByCopy), test::fixture(Fixture::leadIn),
                                 test::fixture(Fixture::noAudio), matroska, transport}) {
        SCOPED_TRACE(QFileInfo(whole).fileName().toStdString());
        EXPECT_NO_THROW(SourceCompleteness::checkWhole(whole));
    }

    QFile in(matroska);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QString cutMatroska = QDir(folder).filePath(QStringLiteral("cut.mkv"));
    test::writeFile(cutMatroska, in.read(in.size() * 2 / 5));
    for (const QString& cut : {test::fixture(Fixture::truncated), cutMatroska}) {
        SCOPED_TRACE(QFileInfo(cut).fileName().toStdString());
        QString failure;
        try {
            SourceCompleteness::checkWhole(cut);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        EXPECT_TRUE(failure.contains(QStringLiteral("\u201d is cut short: its data stops at "))) << failure.toStdString();
    }
}

// An AVI whose H.264 pictures are reordered states decode times only: the pass-through copies each
// picture in its place (before, 35 of 101 frames came out before the frame they follow), and the
// timeline check fails a file whose pictures' times were taken from decode order.
TEST(VideoOptimizerSourcesMediaTest, AnAviStoredWithDecodeTimesOnlyPassesThroughInOrder) {
    const QString source = test::reorderedAvi(test::ReorderedCodec::h264, false);
    ASSERT_FALSE(source.isEmpty());
    const QString input = test::copyToNewFolder(source, QStringLiteral("clip.avi"));
    Lines lines;
    const std::optional<Result> result = passedThrough(input, lines);
    ASSERT_TRUE(result);
    const test::PlayedPictures played = test::playedPictures(result->outputURL);
    EXPECT_EQ(played.frames, 50);
    EXPECT_EQ(played.backwards, 0);
    EXPECT_FALSE(played.nonMonotonic);
    EXPECT_NEAR(movieLength(result->outputURL), 2.0, 0.05);

    const QString faulty = runFFmpeg({QStringLiteral("-fflags"), QStringLiteral("+genpts"), QStringLiteral("-i"), source,
                                      QStringLiteral("-c"), QStringLiteral("copy")},
                                     QDir(test::makeTempFolder(QStringLiteral("faulty"))).filePath(QStringLiteral("copy.mp4")));
    Lines check;
    EXPECT_THROW(validateOutputPictureOrder(faulty, check.events().log), VideoProcessingError);
    EXPECT_TRUE(check.text().startsWith(QStringLiteral("timeline validate failed: picture times go back at ")))
        << check.text().toStdString();
    EXPECT_NO_THROW(validateOutputPictureOrder(result->outputURL, check.events().log));
}
