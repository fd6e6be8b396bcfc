// test-label: media
#include "Platform/Media/ExportSession.h"

#include "Platform/Media/Libav.h"
#include "Platform/Media/LibavStreams.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cmath>
#include <thread>

using namespace kivo;
using namespace kivo::test;

namespace {

QString outputPath(const QString& name) {
    return QDir(QDir::tempPath()).filePath(name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                           QStringLiteral(".mp4"));
}

void runExport(ExportSession& session, const QString& output) {
    session.setOutputPath(output);
    session.exportAndWait(std::chrono::milliseconds(50), {});
}

}  // namespace

TEST(ExportSessionTest, ComposedWindowStartsAtItsFirstFrameAndLastsItsLength) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;  // key frames every 2 s, so a start at 2.5 s needs frames dropped after the seek
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());

    struct Case {
        double start;
        double length;
    };
    for (const Case& c : {Case{2.0, 3.0}, Case{2.52, 1.0}}) {
        SCOPED_TRACE(c.start);
        Composition composition;
        ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, source, c.start, c.length, 0));
        ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, source, c.start, c.length, 0));
        VideoComposition vc;
        vc.renderSize = QSize(640, 360);
        vc.frameDurationTimescale = 25;
        vc.instructions.push_back({0, c.length, QTransform()});
        ExportSession session(std::move(composition), ExportPreset::highestQuality);
        session.setVideoComposition(vc);
        const QString output = outputPath(QStringLiteral("window"));
        runExport(session, output);

        const DecodedVideo video = decodeVideo(output);
        ASSERT_FALSE(video.frames.empty());
        EXPECT_NEAR(static_cast<double>(video.frames.size()), c.length * 25, 1.0);
        EXPECT_NEAR(streamDuration(output, QStringLiteral("video")), c.length, 1.0 / 25 + 1e-3);
        EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), c.length, 0.03);
        const QRect band(0, 360 - 360 / 16 - 2, 640, 4);
        // The frame on show at the window's start (2.52 s shows the frame at 2.52 s of a 25 fps clip).
        const double expected = std::floor(c.start * 25 + 1e-6) / 25;
        EXPECT_NEAR(bandTime(video.frames.front(), band, 25, 10), expected, 1e-6);
        EXPECT_NEAR(bandTime(video.frames.back(), band, 25, 10), expected + c.length - 1.0 / 25, 1.0 / 25 + 1e-6);
    }
}

TEST(ExportSessionTest, EmptyAudioStretchIsSilentAndLaterAudioStaysInSync) {
    const QString withAudio = fixture(Fixture::landscape25);
    const QString without = fixture(Fixture::noAudio);
    ASSERT_FALSE(withAudio.isEmpty());
    ASSERT_FALSE(without.isEmpty());
    Composition composition;
    double cursor = 0;
    for (const QString& path : {withAudio, without, withAudio}) {
        const auto length = composition.insertTimeRange(CompositionTrackKind::video, path, 0, 2, cursor);
        ASSERT_TRUE(length);
        composition.insertTimeRange(CompositionTrackKind::audio, path, 0, *length, cursor);
        cursor += *length;
    }
    EXPECT_EQ(composition.audioTrack().segments.size(), 2u);
    VideoComposition vc;
    vc.renderSize = QSize(640, 360);
    vc.frameDurationTimescale = 25;
    ExportSession session(std::move(composition), ExportPreset::mediumQuality);
    session.setVideoComposition(vc);
    const QString output = outputPath(QStringLiteral("gap"));
    runExport(session, output);

    EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), 6.0, 0.03);
    const DecodedAudio audio = decodeAudio(output);
    ASSERT_EQ(audio.sampleRate, 48000);
    EXPECT_GT(peak(audio, 0.1, 1.9), 0.05);
    EXPECT_LT(peak(audio, 2.05, 3.95), 1e-3);
    EXPECT_GT(peak(audio, 4.1, 5.9), 0.05);
    // The third clip's sound starts with its picture, within one audio frame.
    size_t first = static_cast<size_t>(3.5 * audio.sampleRate);
    while (first < audio.samples.size() && std::abs(audio.samples[first]) < 1e-3) ++first;
    EXPECT_NEAR(audio.startTime + static_cast<double>(first) / audio.sampleRate, 4.0, 1024.0 / 48000);
}

TEST(ExportSessionTest, LayerTransformPlacesThePictureOnABlackCanvas) {
    const QString source = fixture(Fixture::landscape25);  // 640x360, red box top-left
    ASSERT_FALSE(source.isEmpty());
    struct Case {
        const char* name;
        QTransform transform;  // stored pixels -> canvas 360x640
        QPoint redAt;          // canvas point inside the box
        QPoint blackAt;        // canvas point outside the picture (or none)
    };
    // A quarter turn counter-clockwise (as seen) of a 640x360 picture: (x, y) -> (y, 640 - x).
    const QTransform counterClockwise(0, -1, 1, 0, 0, 640);
    // Clockwise: (x, y) -> (360 - y, x).
    const QTransform clockwise(0, 1, -1, 0, 360, 0);
    // Unturned, scaled by 0.5625 and centred: 360x202.5 at y = 218.75.
    const QTransform fitted = QTransform::fromScale(0.5625, 0.5625) * QTransform::fromTranslate(0, 218.75);
    for (const Case& c : {Case{"ccw", counterClockwise, QPoint(10, 630), QPoint(-1, -1)},
                          Case{"cw", clockwise, QPoint(350, 10), QPoint(-1, -1)},
                          Case{"fit", fitted, QPoint(10, 228), QPoint(180, 100)}}) {
        SCOPED_TRACE(c.name);
        Composition composition;
        ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, source, 0, 0.4, 0));
        VideoComposition vc;
        vc.renderSize = QSize(360, 640);
        vc.frameDurationTimescale = 25;
        vc.instructions.push_back({0, 0.4, c.transform});
        ExportSession session(std::move(composition), ExportPreset::mediumQuality);
        session.setVideoComposition(vc);
        const QString output = outputPath(QStringLiteral("place"));
        runExport(session, output);
        const DecodedVideo video = decodeVideo(output, 1);
        ASSERT_EQ(video.frames.size(), 1u);
        const QImage& image = video.frames.front();
        ASSERT_EQ(image.size(), QSize(360, 640));
        EXPECT_TRUE(isRed(image.pixelColor(c.redAt))) << image.pixelColor(c.redAt).name().toStdString();
        // The other three corners of the picture are not red.
        EXPECT_FALSE(isRed(image.pixelColor(350, 630)));
        if (c.blackAt.x() >= 0) {
            EXPECT_TRUE(isBlack(image.pixelColor(c.blackAt)));
        }
        EXPECT_EQ(displayRotation(output), 0);
    }
}

TEST(ExportSessionTest, PassthroughCopiesPacketsAndKeepsTheDisplayMatrix) {
    const QString rotated = fixture(Fixture::rotated90);
    ASSERT_FALSE(rotated.isEmpty());
    ASSERT_NE(displayRotation(rotated), 0);
    Composition composition;
    double cursor = 0;
    for (int i = 0; i < 2; ++i) {
        const auto length = composition.insertTimeRange(CompositionTrackKind::video, rotated, 0, 10, cursor);
        ASSERT_TRUE(length);
        composition.insertTimeRange(CompositionTrackKind::audio, rotated, 0, *length, cursor);
        cursor += *length;
    }
    composition.videoTrack().preferredTransform = Composition::fromAsset(rotated).videoTrack().preferredTransform;
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    const QString output = outputPath(QStringLiteral("copy"));
    std::vector<double> progress;
    session.setOutputPath(output);
    session.exportAndWait(std::chrono::milliseconds(1), [&](double p) { progress.push_back(p); });
    EXPECT_EQ(session.status(), ExportSession::Status::completed);
    EXPECT_FLOAT_EQ(session.progress(), 1.0f);

    EXPECT_EQ(displayRotation(output), displayRotation(rotated));
    const QJsonObject source = firstStreamJson(rotated, QStringLiteral("video"));
    const QJsonObject copy = firstStreamJson(output, QStringLiteral("video"));
    EXPECT_EQ(copy.value(QStringLiteral("nb_frames")).toString().toInt(),
              2 * source.value(QStringLiteral("nb_frames")).toString().toInt());
    EXPECT_EQ(copy.value(QStringLiteral("extradata_size")), source.value(QStringLiteral("extradata_size")));
    EXPECT_NEAR(streamDuration(output, QStringLiteral("video")), 4.0, 0.05);
    EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), 4.0, 0.05);
    // The same encoded bytes: the copy's packets are the source's, twice over.
    QFile a(rotated), b(output);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_NEAR(static_cast<double>(b.size()), 2.0 * a.size(), 0.1 * a.size());
}

// MP4 cannot hold PCM as it is: a pass-through encodes that track (every channel kept, in its
// place, with its language and flag) and still copies the picture and the AAC track.
TEST(ExportSessionTest, PassthroughEncodesSoundMp4CannotHoldAndCopiesTheRest) {
    const QString recorder = manyChannelClip(ManyChannels::monoAndSixteen);  // AAC mono, then 16 channels of PCM
    ASSERT_FALSE(recorder.isEmpty());
    const Composition whole = Composition::fromAsset(recorder);
    ASSERT_EQ(whole.audioTracks().size(), 2u);
    Composition composition;
    composition.addAudioTrack();
    double cursor = 0;
    for (int i = 0; i < 2; ++i) {
        const auto length = composition.insertTimeRange(CompositionTrackKind::video, recorder, 0, 10, cursor);
        ASSERT_TRUE(length);
        for (size_t k = 0; k < 2; ++k) {
            composition.insertAudioTimeRange(k, recorder, whole.audioTracks()[k].segments.front().streamIndex, 0, *length,
                                             cursor);
        }
        cursor += *length;
    }
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    const QString output = outputPath(QStringLiteral("pcm"));
    runExport(session, output);
    ASSERT_EQ(session.status(), ExportSession::Status::completed);

    const QJsonObject source = firstStreamJson(recorder, QStringLiteral("video"));
    const QJsonObject copy = firstStreamJson(output, QStringLiteral("video"));
    EXPECT_EQ(copy.value(QStringLiteral("extradata_size")), source.value(QStringLiteral("extradata_size")));
    EXPECT_EQ(copy.value(QStringLiteral("nb_frames")).toString().toInt(),
              2 * source.value(QStringLiteral("nb_frames")).toString().toInt());
    const std::vector<SoundTrackFacts> tracks = soundTracks(output);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].language, QStringLiteral("eng"));
    EXPECT_FALSE(tracks[0].isDefault);
    EXPECT_EQ(tracks[1].language, QStringLiteral("ger"));
    EXPECT_TRUE(tracks[1].isDefault);
    EXPECT_EQ(soundChannels(output), (std::vector<int>{1, 16}));
    const QJsonArray streams = QJsonDocument::fromJson(ffprobeJson(output)).object().value("streams").toArray();
    ASSERT_EQ(streams.size(), 3);
    EXPECT_EQ(streams[1].toObject().value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(streams[2].toObject().value("codec_name").toString(), QStringLiteral("aac"));
    // Each track heard under both windows: the mono one's 440 Hz, the last of the 16 channels' 660 Hz.
    for (const double from : {0.2, 1.7}) {
        EXPECT_NEAR(toneOf(output, 0, from, from + 1).frequency, 440, 30) << from;
        const Tone last = toneOf(output, 1, from, from + 1, 15);
        EXPECT_NEAR(last.frequency, 660, 40) << from;
        EXPECT_GT(last.peak, 0.1) << from;
    }
    EXPECT_NEAR(streamDuration(output, QStringLiteral("video")), 3.0, 0.05);
    QFile::remove(output);
}

TEST(ExportSessionTest, PassthroughRefusesStreamsThatCannotShareATrack) {
    Composition composition;
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, fixture(Fixture::landscape25), 0, 2, 0));
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, fixture(Fixture::portrait30), 0, 2, 2));
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    const QString output = outputPath(QStringLiteral("mismatch"));
    session.setOutputPath(output);
    EXPECT_THROW(session.exportAndWait(std::chrono::milliseconds(10), {}), Error);
    EXPECT_EQ(session.status(), ExportSession::Status::failed);
    EXPECT_FALSE(QFile::exists(output));
}

TEST(ExportSessionTest, WholeFileReencodeKeepsTimingSizeAndOrientation) {
    const QString rotated = fixture(Fixture::rotated90);
    ASSERT_FALSE(rotated.isEmpty());
    for (ExportPreset preset : {ExportPreset::highestQuality, ExportPreset::hevc1920x1080}) {
        ExportSession session(Composition::fromAsset(rotated), preset);
        const QString output = outputPath(QStringLiteral("whole"));
        runExport(session, output);
        const QJsonObject video = firstStreamJson(output, QStringLiteral("video"));
        EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
        EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
        EXPECT_EQ(video.value(QStringLiteral("codec_name")).toString(),
                  preset == ExportPreset::hevc1920x1080 ? QStringLiteral("hevc") : QStringLiteral("h264"));
        if (preset == ExportPreset::hevc1920x1080) {
            EXPECT_EQ(video.value(QStringLiteral("codec_tag_string")).toString(), QStringLiteral("hvc1"));
        }
        EXPECT_EQ(video.value(QStringLiteral("nb_frames")).toString().toInt(), 50);
        EXPECT_EQ(displayRotation(output), displayRotation(rotated));
        EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), 2.0, 0.03);
    }
}

// A PAL DVD picture (720x576) with 16:9 or 4:3 pixels: a re-encode writes square pixels at the
// shown shape (fitted or not), a pass-through keeps the stored pixels and their aspect.
TEST(ExportSessionTest, PixelsThatAreNotSquareKeepTheirShownShape) {
    struct Case {
        const char* sampleAspect;
        double shown;
    };
    for (const Case& c : {Case{"64/45", 16.0 / 9.0}, Case{"16/15", 4.0 / 3.0}}) {
        ClipSpec spec;
        spec.width = 720;
        spec.height = 576;
        spec.seconds = 1;
        spec.sampleAspect = QString::fromLatin1(c.sampleAspect);
        const QString source = clip(spec);
        for (ExportPreset preset : {ExportPreset::highestQuality, ExportPreset::hevc1920x1080, ExportPreset::passthrough}) {
            SCOPED_TRACE(std::string(c.sampleAspect) + " preset " + std::to_string(static_cast<int>(preset)));
            ExportSession session(Composition::fromAsset(source), preset);
            const QString output = outputPath(QStringLiteral("shape"));
            runExport(session, output);
            ASSERT_EQ(session.status(), ExportSession::Status::completed);
            EXPECT_NEAR(shownAspect(output), c.shown, 0.02 * c.shown);
            const QJsonObject video = firstStreamJson(output, QStringLiteral("video"));
            EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 576);
            QFile::remove(output);
        }
    }
}

TEST(ExportSessionTest, CancellingRemovesTheOutputAndEndsInCancellation) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    for (bool beforeStart : {false, true}) {
        SCOPED_TRACE(beforeStart);
        ExportSession session(Composition::fromAsset(source), ExportPreset::highestQuality);
        const QString output = outputPath(QStringLiteral("cancel"));
        session.setOutputPath(output);
        if (beforeStart) session.cancelExport();
        bool sawProgress = false;
        EXPECT_THROW(session.exportAndWait(std::chrono::milliseconds(10),
                                           [&](double p) {
                                               if (p > 0.05 && !sawProgress) {
                                                   sawProgress = true;
                                                   session.cancelExport();
                                               }
                                           }),
                     CancellationError);
        EXPECT_EQ(session.status(), ExportSession::Status::cancelled);
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_TRUE(session.error() != nullptr);
    }
}

TEST(ExportSessionTest, RefusesToOverwriteAndReportsUnreadableSources) {
    const QString existing = outputPath(QStringLiteral("existing"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    ExportSession session(Composition::fromAsset(fixture(Fixture::landscape25)), ExportPreset::mediumQuality);
    session.setOutputPath(existing);
    EXPECT_THROW(session.exportAndWait(std::chrono::milliseconds(10), {}), Error);
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep me"));

    for (Fixture bad : {Fixture::notAVideo, Fixture::zeroByte}) {
        EXPECT_THROW(Composition::fromAsset(fixture(bad)), Error);
    }
    // A file cut off in the middle: either the readable part is written or the export fails and
    // leaves nothing behind.
    try {
        ExportSession cut(Composition::fromAsset(fixture(Fixture::truncated)), ExportPreset::mediumQuality);
        const QString output = outputPath(QStringLiteral("truncated"));
        cut.setOutputPath(output);
        try {
            cut.exportAndWait(std::chrono::milliseconds(10), {});
            EXPECT_GT(decodeVideo(output, 1).frames.size(), 0u);
        } catch (const Error&) {
            EXPECT_FALSE(QFile::exists(output));
        }
    } catch (const Error&) {
    }

    Composition composition;
    EXPECT_FALSE(composition.insertTimeRange(CompositionTrackKind::audio, fixture(Fixture::noAudio), 0, 1, 0));
    // Windows are clipped to the source; windows may not overlap.
    EXPECT_NEAR(*composition.insertTimeRange(CompositionTrackKind::video, fixture(Fixture::noAudio), 1.5, 5, 0), 0.5,
                0.05);
    EXPECT_THROW(composition.insertTimeRange(CompositionTrackKind::video, fixture(Fixture::noAudio), 0, 1, 0.2), Error);
}

TEST(ExportSessionTest, MixedSourcesBecomeOneConstantRateStreamWithOneAudioFormat) {
    // Variable frame intervals, 44.1 kHz mono sound, and a portrait picture larger than the
    // canvas (drawn unscaled, so its lower part is cut off).
    const QString sources[] = {fixture(Fixture::variableFrameRate), fixture(Fixture::monoAudio44100),
                               fixture(Fixture::portrait30)};
    Composition composition;
    VideoComposition vc;
    vc.renderSize = QSize(640, 360);
    vc.frameDurationTimescale = 25;
    double cursor = 0;
    for (const QString& path : sources) {
        ASSERT_FALSE(path.isEmpty());
        const auto length = composition.insertTimeRange(CompositionTrackKind::video, path, 0, 2, cursor);
        ASSERT_TRUE(length);
        ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, path, 0, *length, cursor));
        vc.instructions.push_back({cursor, *length, QTransform::fromTranslate(140, 0)});
        cursor += *length;
    }
    ExportSession session(std::move(composition), ExportPreset::mediumQuality);
    session.setVideoComposition(vc);
    const QString output = outputPath(QStringLiteral("mixed"));
    runExport(session, output);

    const QJsonObject video = firstStreamJson(output, QStringLiteral("video"));
    EXPECT_EQ(video.value(QStringLiteral("avg_frame_rate")).toString(), QStringLiteral("25/1"));
    EXPECT_NEAR(video.value(QStringLiteral("nb_frames")).toString().toDouble(), cursor * 25, 1.0);
    const QJsonObject audioStream = firstStreamJson(output, QStringLiteral("audio"));
    EXPECT_EQ(audioStream.value(QStringLiteral("sample_rate")).toString(), QStringLiteral("48000"));
    EXPECT_EQ(audioStream.value(QStringLiteral("channels")).toInt(), 2);
    const DecodedAudio audio = decodeAudio(output);
    for (int part = 0; part < 3; ++part) EXPECT_GT(peak(audio, part * 2 + 0.2, part * 2 + 1.8), 0.05) << part;
    EXPECT_NEAR(static_cast<double>(audio.samples.size()) / audio.sampleRate, cursor, 0.05);

    // The portrait clip's frames sit at x 140..500 with black beside them.
    const DecodedVideo frames = decodeVideo(output);
    ASSERT_GE(frames.frames.size(), 150u);
    const QImage& portrait = frames.frames[130];
    EXPECT_TRUE(isRed(portrait.pixelColor(150, 10)));
    EXPECT_TRUE(isBlack(portrait.pixelColor(70, 180)));
    EXPECT_TRUE(isBlack(portrait.pixelColor(570, 180)));
}

TEST(ExportSessionTest, PassthroughWindowStartsAtTheKeyFrameBeforeItWithItsSound) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;  // key frames at 0, 2, 4 ... s
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    Composition composition;
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, source, 2.5, 2.5, 0));
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, source, 2.5, 2.5, 0));
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, source, 0, 1, 2.5));
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, source, 0, 1, 2.5));
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    const QString output = outputPath(QStringLiteral("copy-window"));
    runExport(session, output);

    // 2.0 .. 5.0 s, then 0 .. 1 s: 4 s in all, both tracks.
    EXPECT_NEAR(streamDuration(output, QStringLiteral("video")), 4.0, 0.05);
    EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), 4.0, 0.05);
    const DecodedVideo video = decodeVideo(output);
    ASSERT_EQ(video.frames.size(), 100u);
    const QRect band(0, 360 - 360 / 16 - 2, 640, 4);
    EXPECT_NEAR(bandTime(video.frames.front(), band, 25, 10), 2.0, 1e-6);
    EXPECT_NEAR(bandTime(video.frames[75], band, 25, 10), 0.0, 1e-6);
}

// A source whose data breaks off mid-stream (an MP4 with its index at the front, cut in half: the
// index lists packets past its end) placed after a whole clip: the failed read or decode says
// which source and which of its streams it came from, and no output is left.
TEST(ExportSessionTest, AFailedReadNamesTheSourceAndItsStream) {
    const QString whole = fixture(Fixture::landscape25);
    const QString cut = fixture(Fixture::truncated);
    ASSERT_FALSE(cut.isEmpty());
    Composition composition;
    double cursor = 0;
    for (const QString& path : {whole, cut}) {
        const auto length = composition.insertTimeRange(CompositionTrackKind::video, path, 0, 10, cursor);
        ASSERT_TRUE(length.has_value());
        composition.insertTimeRange(CompositionTrackKind::audio, path, 0, *length, cursor);
        cursor += *length;
    }
    ExportSession session(std::move(composition), ExportPreset::mediumQuality);
    const QString output = outputPath(QStringLiteral("cut-source"));
    QString failure;
    try {
        runExport(session, output);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("\u201ctruncated.mp4\u201d, stream 0: "))) << failure.toStdString();
    EXPECT_FALSE(QFile::exists(output));
}

// A window whose sound read ends before giving any of the sound its source states it has there
// fails the export rather than writing silence: in words that name the file (the error's reason),
// the path and libav's code kept for the log (its cause).
TEST(ExportSessionTest, AWindowThatGetsNoneOfItsSoundFailsInWords) {
    const QString whole = fixture(Fixture::landscape25);
    ASSERT_FALSE(whole.isEmpty());
    struct ResetHook {
        ~ResetHook() { setExportReadHookForTesting({}); }
    } reset;
    setExportReadHookForTesting([](const ExportReadStep& step) { return step.streamIndex == 1 ? AVERROR_EOF : 0; });
    Composition composition;
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::video, whole, 1.0, 0.8, 0).has_value());
    ASSERT_TRUE(composition.insertTimeRange(CompositionTrackKind::audio, whole, 1.0, 0.8, 0).has_value());
    ExportSession session(std::move(composition), ExportPreset::mediumQuality);
    const QString output = outputPath(QStringLiteral("no-sound-read"));
    const QString name = QFileInfo(whole).fileName();
    try {
        runExport(session, output);
        ADD_FAILURE() << "the window was written";
    } catch (const std::exception& error) {
        EXPECT_EQ(describeReason(error).toStdString(),
                  QStringLiteral("\u201c%1\u201d cannot be read: its sound (stream 1) gives nothing from 1.0 s on.").arg(name).toStdString());
        EXPECT_TRUE(describe(error).startsWith(
            QStringLiteral("\u201c%1\u201d, stream 1: read the sound: nothing was read from 1.000 s on").arg(name)))
            << describe(error).toStdString();
        EXPECT_TRUE(describeDetail(error).contains(whole)) << describeDetail(error).toStdString();
    }
    EXPECT_FALSE(QFile::exists(output));
}

// A read that fails mid-export ends the export with that failure, naming the source and its
// stream, and leaves no output, wherever the writer stands. The test sets where: its source
// decoders run on one thread, so the writer is ahead of the reader (it has taken every picture
// decoded and waits on the failing read), or on four frame threads, so the writer is behind (the
// reader has decoded pictures ahead that the writer has not taken). A machine's cores no longer
// choose. The failure is the data of an MP4 that stops short (its demuxer ends the stream as at
// the end of the file, after a packet cut in two) or a read that fails as a drive that goes away
// fails it, in the picture's stream or the sound's; the copying export meets the short MP4 too.
TEST(ExportSessionTest, AReadThatFailsEndsTheExportWhereverTheWriterStands) {
    const QString whole = fixture(Fixture::landscape25);
    const QString cut = cutShortClip(CutShort::mp4IndexFirst);
    ASSERT_FALSE(whole.isEmpty());
    ASSERT_FALSE(cut.isEmpty());
    struct Case {
        const char* name;
        QString first;           // the sources on the timeline, one after the other
        QString second;
        ExportPreset preset;
        int decoderThreads;
        int failingStream;       // -1: no read is made to fail; the source's own data stops
        std::int64_t failAfter;  // packets of that stream read before the failing read
        QString expected;        // how the failure begins
    };
    const QString cutPrefix = QStringLiteral("\u201ccut-index-first.mp4\u201d, stream ");
    const QString wholePrefix = QStringLiteral("\u201c") + QFileInfo(whole).fileName() + QStringLiteral("\u201d, stream ");
    const Case cases[] = {
        {"data stops, writer ahead", whole, cut, ExportPreset::mediumQuality, 1, -1, 0, cutPrefix},
        {"data stops, writer behind", whole, cut, ExportPreset::mediumQuality, 4, -1, 0, cutPrefix},
        {"data stops, copied", cut, cut, ExportPreset::passthrough, 1, -1, 0, cutPrefix},
        {"picture read fails, writer ahead", whole, whole, ExportPreset::mediumQuality, 1, 0, 20, wholePrefix + QStringLiteral("0: ")},
        {"picture read fails, writer behind", whole, whole, ExportPreset::mediumQuality, 4, 0, 20, wholePrefix + QStringLiteral("0: ")},
        {"sound read fails, writer ahead", whole, whole, ExportPreset::mediumQuality, 1, 1, 40, wholePrefix + QStringLiteral("1: ")},
        {"sound read fails, writer behind", whole, whole, ExportPreset::mediumQuality, 4, 1, 40, wholePrefix + QStringLiteral("1: ")},
    };
    struct Hooks {
        ~Hooks() {
            setExportDecoderThreadsForTesting(0);
            setExportReadHookForTesting({});
        }
    } resetHooks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setExportDecoderThreadsForTesting(c.decoderThreads);
        // The second window's read fails; a first window of the same file reads whole.
        int windowsStarted = 0;
        bool failed = false;
        setExportReadHookForTesting([&](const ExportReadStep& step) {
            if (step.streamIndex != c.failingStream || step.sourcePath != c.second) return 0;
            if (step.packetsRead == 0) ++windowsStarted;
            if (windowsStarted < 2 || step.packetsRead < c.failAfter) return 0;
            failed = true;
            return AVERROR(EIO);
        });
        Composition composition;
        double cursor = 0;
        for (const QString& path : {c.first, c.second}) {
            const auto length = composition.insertTimeRange(CompositionTrackKind::video, path, 0, 10, cursor);
            ASSERT_TRUE(length.has_value());
            composition.insertTimeRange(CompositionTrackKind::audio, path, 0, *length, cursor);
            cursor += *length;
        }
        ExportSession session(std::move(composition), c.preset);
        const QString output = outputPath(QStringLiteral("failed-read"));
        QString failure;
        try {
            runExport(session, output);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        setExportReadHookForTesting({});
        EXPECT_EQ(failed, c.failingStream >= 0);
        EXPECT_TRUE(failure.startsWith(c.expected)) << failure.toStdString();
        EXPECT_EQ(session.status(), ExportSession::Status::failed);
        EXPECT_FALSE(QFile::exists(output));
    }
}

// A whole file with two sound tracks (English 440 Hz, not default, ending at 1 s; German 880 Hz,
// default, 2 s): every preset writes both, in order, each with its language and flag, each
// heard to its own end and not after it; the track that ends early ends neither the other.
TEST(ExportSessionTest, EverySoundTrackIsWrittenInOrderEachToItsOwnEnd) {
    ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 2;
    spec.gop = 25;
    spec.twoSoundTracks = true;
    spec.firstSoundTrackSeconds = 1;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    const Composition composition = Composition::fromAsset(source);
    ASSERT_EQ(composition.audioTracks().size(), 2u);
    EXPECT_NEAR(composition.audioTracks()[0].endTime(), 1.0, 0.05);
    EXPECT_NEAR(composition.audioTracks()[1].endTime(), 2.0, 0.05);

    struct Expected {
        double tone;
        double end;
    };
    const std::vector<Expected> expected{{440, 1.0}, {880, 2.0}};
    for (ExportPreset preset : {ExportPreset::highestQuality, ExportPreset::mediumQuality, ExportPreset::hevc1920x1080,
                                ExportPreset::passthrough}) {
        SCOPED_TRACE("preset " + std::to_string(static_cast<int>(preset)));
        ExportSession session(composition, preset);
        const QString output = outputPath(QStringLiteral("tracks"));
        runExport(session, output);
        ASSERT_EQ(session.status(), ExportSession::Status::completed);
        const std::vector<SoundTrackFacts> tracks = soundTracks(output);
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0].language, QStringLiteral("eng"));
        EXPECT_FALSE(tracks[0].isDefault);
        EXPECT_EQ(tracks[1].language, QStringLiteral("deu"));
        EXPECT_TRUE(tracks[1].isDefault);
        for (int track = 0; track < 2; ++track) {
            const Expected& e = expected[static_cast<size_t>(track)];
            for (double from = 0.1; from + 0.3 <= e.end - 0.1 + 1e-9; from += 0.3) {
                const Tone tone = toneOf(output, track, from, from + 0.3);
                EXPECT_NEAR(tone.frequency, e.tone, e.tone * 0.05) << "track " << track << " at " << from << " s";
                EXPECT_GT(tone.peak, 0.1) << "track " << track << " at " << from << " s";
            }
            if (e.end < 1.5) {
                EXPECT_LT(toneOf(output, track, e.end + 0.1, 1.9).peak, 0.01) << "track " << track;
            }
        }
        QFile::remove(output);
    }
}
