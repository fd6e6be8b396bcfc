// test-label: media
// The generated fixtures are what their names promise: streams, sizes, rates, rotation tags,
// the marked corner and the frame-time band.

#include "support/MediaFixtures.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>

namespace kivo::test {
namespace {

// What ffprobe says about one file. Only the first video and the first audio stream are kept,
// while the counters take in all of them, so a test can tell one stream from several. `video` and
// `audio` stay empty when there is no such stream, so check the optional or the count before
// dereferencing.
struct Probe {
    QJsonObject format;
    std::optional<QJsonObject> video;
    std::optional<QJsonObject> audio;
    int videoStreams = 0;
    int audioStreams = 0;
};

Probe probe(const QString& file) {
    Probe result;
    // Output that is not valid JSON parses to a null document, whose object is empty. A file
    // ffprobe cannot read therefore gives an empty `format` and no streams instead of a failure
    // here, and the callers decide whether that is right.
    const QJsonObject root = QJsonDocument::fromJson(ffprobeJson(file)).object();
    result.format = root.value(QStringLiteral("format")).toObject();
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        if (type == QLatin1String("video")) {
            ++result.videoStreams;
            if (!result.video) result.video = stream;
        } else if (type == QLatin1String("audio")) {
            ++result.audioStreams;
            if (!result.audio) result.audio = stream;
        }
    }
    return result;
}

double jsonNumber(const QJsonObject& object, const char* key) {
    bool ok = false;
    const double value = object.value(QLatin1String(key)).toString().toDouble(&ok);
    return ok ? value : std::nan("");
}

// Returns the angle of the first Display Matrix entry, or nullopt when the stream has none. That
// keeps "no matrix" apart from a matrix stating 0 degrees.
std::optional<int> displayRotation(const QJsonObject& videoStream) {
    for (const QJsonValue& value : videoStream.value(QStringLiteral("side_data_list")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("side_data_type")).toString() == QLatin1String("Display Matrix"))
            return entry.value(QStringLiteral("rotation")).toInt();
    }
    return std::nullopt;
}

// Decodes video frame `index` (as displayed, so rotation applied) through the real ffmpeg.
QImage decodeFrame(const QString& file, int index) {
    // `index` counts decoded frames from 0. The backslash keeps the comma inside the select
    // expression, where the filter parser would otherwise end the filter. ffmpeg turns the picture
    // by its display matrix before the filters run, and the single PNG goes to standard output, so
    // no temporary file is needed.
    const auto result = ChildProcess::run(ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                 QStringLiteral("-i"), file, QStringLiteral("-vf"),
                                 QStringLiteral("select=eq(n\\,%1)").arg(index), QStringLiteral("-frames:v"),
                                 QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("image2pipe"),
                                 QStringLiteral("-c:v"), QStringLiteral("png"), QStringLiteral("-")},
                                          std::chrono::minutes(1));
    // If nothing was decoded the image is null and stays null through the conversion, so a size or
    // isNull() check in the caller catches it.
    return QImage::fromData(result.standardOutput, "PNG").convertToFormat(QImage::Format_RGB32);
}

// The tolerance is inclusive and holds for each channel separately: with 6, (106,94,100) is near
// (100,100,100) but (107,100,100) is not. Alpha is ignored.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Wide limits absorb the encoder's colour error. A grey pixel cannot pass, since its equal
// channels cannot be above 200 and below 50 at once.
bool isMarkRed(const QColor& c) { return c.red() > 200 && c.green() < 50 && c.blue() < 50; }

struct Expectation {
    Fixture fixture;
    const char* videoCodec;  // nullptr: no video stream
    const char* codecTag;    // nullptr: don't care
    // The stored size as ffprobe states it, before any rotation: the rotated fixtures are listed
    // as 640x360 although they display as 360x640.
    int width;
    int height;
    const char* frameRate;  // r_frame_rate; nullptr: don't care
    const char* audioCodec;  // nullptr: no audio stream
    int sampleRate;
    int channels;
    double seconds;
};

class FixtureStreams : public ::testing::TestWithParam<Expectation> {};

// The ASSERTs on the stream counts also guard the dereferences of `p.video` and `p.audio` below
// them. A null codec name turns the check round: the file must then have no stream of that kind.
TEST_P(FixtureStreams, AreReadableAndHaveThePromisedStreams) {
    const Expectation& e = GetParam();
    const QString path = fixture(e.fixture);
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(QFileInfo(path).size() > 0) << path.toStdString();
    const Probe p = probe(path);
    ASSERT_FALSE(p.format.isEmpty()) << "ffprobe cannot read " << path.toStdString();
    // The tolerance leaves room for sound that ends on a whole AAC frame: 1024 samples at 48 kHz
    // are about 0.021 s.
    EXPECT_NEAR(jsonNumber(p.format, "duration"), e.seconds, 0.1);

    if (e.videoCodec) {
        ASSERT_EQ(p.videoStreams, 1);
        EXPECT_EQ(p.video->value(QStringLiteral("codec_name")).toString(), QLatin1String(e.videoCodec));
        EXPECT_EQ(p.video->value(QStringLiteral("width")).toInt(), e.width);
        EXPECT_EQ(p.video->value(QStringLiteral("height")).toInt(), e.height);
        EXPECT_EQ(p.video->value(QStringLiteral("pix_fmt")).toString(), QLatin1String("yuv420p"));
        if (e.codecTag) {
            EXPECT_EQ(p.video->value(QStringLiteral("codec_tag_string")).toString(), QLatin1String(e.codecTag));
        }
        if (e.frameRate) {
            // Compared as text, so the fraction must be spelt as ffprobe writes it: "25/1", not
            // "25".
            EXPECT_EQ(p.video->value(QStringLiteral("r_frame_rate")).toString(), QLatin1String(e.frameRate));
        }
    } else {
        EXPECT_EQ(p.videoStreams, 0);
    }
    if (e.audioCodec) {
        ASSERT_EQ(p.audioStreams, 1);
        EXPECT_EQ(p.audio->value(QStringLiteral("codec_name")).toString(), QLatin1String(e.audioCodec));
        // ffprobe gives the sample rate as a string but the channel count as a number, hence the
        // two ways of reading them.
        EXPECT_EQ(p.audio->value(QStringLiteral("sample_rate")).toString().toInt(), e.sampleRate);
        EXPECT_EQ(p.audio->value(QStringLiteral("channels")).toInt(), e.channels);
    } else {
        EXPECT_EQ(p.audioStreams, 0);
    }
}

// Each test is named by its enumerator's number (landscape25 is 0, truncated 12), so a fixture may
// appear only once here, and inserting an enumerator renames the tests after it. The truncated
// fixture is expected to last 10 s because only its header is read here.
INSTANTIATE_TEST_SUITE_P(
    AllFixtures, FixtureStreams,
    ::testing::Values(
        Expectation{Fixture::landscape25, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::portrait30, "h264", "avc1", 360, 640, "30/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::landscape2997, "h264", "avc1", 640, 360, "30000/1001", "aac", 48000, 2, 2.0},
        Expectation{Fixture::noAudio, "h264", "avc1", 640, 360, "25/1", nullptr, 0, 0, 2.0},
        Expectation{Fixture::hevcHvc1, "hevc", "hvc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::hevcHev1, "hevc", "hev1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::rotated90, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::rotated270, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::variableFrameRate, "h264", "avc1", 640, 360, nullptr, "aac", 48000, 2, 2.0},
        Expectation{Fixture::monoAudio44100, "h264", "avc1", 640, 360, "25/1", "aac", 44100, 1, 2.0},
        Expectation{Fixture::audioOnly, nullptr, nullptr, 0, 0, nullptr, "aac", 48000, 2, 2.0},
        Expectation{Fixture::truncated, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 10.0},
        Expectation{Fixture::quoteName, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::spacesName, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0},
        Expectation{Fixture::nonAsciiName, "h264", "avc1", 640, 360, "25/1", "aac", 48000, 2, 2.0}),
    [](const ::testing::TestParamInfo<Expectation>& info) { return std::to_string(int(info.param.fixture)); });

TEST(MediaFixtures, RotatedFixturesCarryTheDisplayMatrixAndShowTheCornerWhereDocumented) {
    struct Case {
        Fixture fixture;
        int rotation;
        QPoint corner;  // a point inside the marked corner as displayed (360x640)
        QPoint band;    // a point inside the band as displayed
    };
    // The stored mark is 80x45 and the band 45 rows high. Turned counter-clockwise, the mark
    // covers x < 45, y >= 560 and the band x >= 315; turned clockwise, the mark covers x >= 315, y
    // < 80 and the band x < 45. The points lie well inside these areas.
    const Case cases[] = {
        {Fixture::rotated90, 90, QPoint(20, 620), QPoint(340, 320)},
        {Fixture::rotated270, -90, QPoint(340, 20), QPoint(20, 320)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fixture));
        const Probe p = probe(fixture(c.fixture));
        ASSERT_TRUE(p.video);
        EXPECT_EQ(displayRotation(*p.video), std::optional<int>(c.rotation));
        const QImage frame = decodeFrame(fixture(c.fixture), 30);
        ASSERT_EQ(frame.size(), QSize(360, 640));
        EXPECT_TRUE(isMarkRed(frame.pixelColor(c.corner)));
        // Neither case has its mark at (20, 20), so this requires the top-left, where the unturned
        // picture has its mark, not to be red.
        EXPECT_FALSE(isMarkRed(frame.pixelColor(20, 20)) && c.corner != QPoint(20, 20));
        // Frame 30 at 25 fps is shown at 1.2 s; the other candidates are frames 29 and 31, so
        // being one frame off fails.
        EXPECT_EQ(nearestFrameTime(frame.pixelColor(c.band), {1.16, 1.2, 1.24}), 1.2);
    }
    // Tests that there is no matrix at all: one stating 0 degrees would fail too.
    EXPECT_FALSE(displayRotation(*probe(fixture(Fixture::landscape25)).video));
}

TEST(MediaFixtures, FrameTimeBandAndMarkedCornerSurviveEncoding) {
    struct Case {
        Fixture fixture;
        int frameIndex;
        double fps;
    };
    const Case cases[] = {
        {Fixture::landscape25, 0, 25},        {Fixture::landscape25, 12, 25},
        {Fixture::landscape25, 37, 25},       {Fixture::portrait30, 29, 30},
        {Fixture::portrait30, 30, 30},        {Fixture::landscape2997, 44, 30000.0 / 1001},
        {Fixture::hevcHvc1, 25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fixture) << " frame " << c.frameIndex);
        const QImage frame = decodeFrame(fixture(c.fixture), c.frameIndex);
        ASSERT_FALSE(frame.isNull());
        const int w = frame.width();
        const int h = frame.height();
        // A sixteenth of the width and height is the middle of the marked corner, away from its
        // blurred edges. The next two points, top right and halfway down the left side, show that
        // the red is confined to it.
        EXPECT_TRUE(isMarkRed(frame.pixelColor(w / 16, h / 16)));
        EXPECT_FALSE(isMarkRed(frame.pixelColor(w - w / 16, h / 16)));
        EXPECT_FALSE(isMarkRed(frame.pixelColor(w / 16, h / 2)));

        const double t = c.frameIndex / c.fps;
        const QColor band = frame.pixelColor(w / 2, h - h / 16);
        // 6 is a little above the encoding error of about 4. A neighbouring frame is at least 17
        // away in blue, so it would still be about 13 off and fail.
        EXPECT_TRUE(near(band, frameTimeColor(t), 6))
            << band.red() << "," << band.green() << "," << band.blue();
        QList<double> candidates;
        // Sixty candidates reach past every frame index used above. They are computed by the same
        // division as `t`, so the right one is the identical double.
        for (int n = 0; n < 60; ++n) candidates << n / c.fps;
        EXPECT_DOUBLE_EQ(nearestFrameTime(band, candidates), t);
    }
}

TEST(MediaFixtures, FrameTimeColorSeparatesNeighbouringFrames) {
    for (double fps : {25.0, 30.0, 30000.0 / 1001}) {
        // Covers the 12 s over which red rises: 299 pairs of neighbours at 25 fps, 359 at 30.
        for (int n = 1; n < int(12 * fps); ++n) {
            const QColor a = frameTimeColor((n - 1) / fps);
            const QColor b = frameTimeColor(n / fps);
            // 192 is the squared distance of a difference of 8 in all three channels. The smallest
            // documented steps, 8 in green and 17 in blue, already give 64 + 289 = 353.
            ASSERT_GT(colorDistance2(a, b), 3 * 8 * 8) << fps << " fps frame " << n;
        }
    }
}

TEST(MediaFixtures, VariableFrameRateHasIrregularIntervals) {
    const Probe p = probe(fixture(Fixture::variableFrameRate));
    ASSERT_TRUE(p.video);
    EXPECT_NE(p.video->value(QStringLiteral("r_frame_rate")).toString(),
              p.video->value(QStringLiteral("avg_frame_rate")).toString());
    // The rate is a fraction such as "30/1". Should ffprobe give "0/0", the division yields NaN
    // and the check below fails.
    const QStringList avg = p.video->value(QStringLiteral("avg_frame_rate")).toString().split(QLatin1Char('/'));
    ASSERT_EQ(avg.size(), 2);
    EXPECT_NEAR(avg[0].toDouble() / avg[1].toDouble(), 30.0, 1.0);
    // Intervals of 1/60, 2/60 and 3/60 s put three frames in every 0.1 s, which makes 60 in 2 s.
    EXPECT_NEAR(p.video->value(QStringLiteral("nb_frames")).toString().toInt(), 60, 1);
}

TEST(MediaFixtures, BrokenFixturesAreWhatTheyClaim) {
    const QString empty = fixture(Fixture::zeroByte);
    ASSERT_FALSE(empty.isEmpty());
    EXPECT_TRUE(empty.endsWith(QLatin1String(".mp4")));
    EXPECT_EQ(QFileInfo(empty).size(), 0);
    EXPECT_TRUE(probe(empty).format.isEmpty());

    const QString text = fixture(Fixture::notAVideo);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.endsWith(QLatin1String(".mp4")));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("This is a plain text file"));
    EXPECT_TRUE(probe(text).format.isEmpty());

    // The header claims 10 s, but only about half of the samples are in the file.
    const QString cut = fixture(Fixture::truncated);
    ASSERT_FALSE(cut.isEmpty());
    const Probe p = probe(cut);
    EXPECT_NEAR(jsonNumber(p.format, "duration"), 10.0, 0.1);
    // framemd5 prints one line per decoded frame, beginning with the output stream's index.
    // Mapping only the video makes that index 0.
    const auto decode = ChildProcess::run(ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                QStringLiteral("-i"), cut, QStringLiteral("-map"), QStringLiteral("0:v"),
                                QStringLiteral("-f"), QStringLiteral("framemd5"), QStringLiteral("-")},
                                          std::chrono::minutes(1));
    // ffmpeg reports the missing samples as errors but carries on and still exits with success.
    ASSERT_TRUE(decode.status.success());
    // The format's header lines begin with "#" and come first, so each frame line, the first
    // included, follows a newline and is counted once.
    const int frames = QString::fromLatin1(decode.standardOutput).count(QLatin1String("\n0,"));
    EXPECT_GT(frames, 10);
    // The whole clip would give 10 x 25 = 250 frames. Fewer than 200 shows that samples are gone;
    // more than 10, that the start still decodes.
    EXPECT_LT(frames, 200);
}

TEST(MediaFixtures, LogoHasAnOpaqueWhiteRectangleInATransparentBorder) {
    const QImage logo(fixture(Fixture::logoPng));
    ASSERT_EQ(logo.size(), QSize(200, 100));
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(logo.pixelColor(2, 2).alpha(), 0);
    EXPECT_EQ(logo.pixelColor(199, 99).alpha(), 0);
    // QColor's comparison includes alpha, so this checks that the rectangle is opaque as well as
    // white.
    EXPECT_EQ(logo.pixelColor(100, 50), QColor(Qt::white));
}

TEST(MediaFixtures, AwkwardNamesAreExact) {
    EXPECT_EQ(QFileInfo(fixture(Fixture::quoteName)).fileName(), QStringLiteral("it's a clip.mp4"));
    EXPECT_EQ(QFileInfo(fixture(Fixture::spacesName)).fileName(), QStringLiteral("my holiday clip  2.mp4"));
    // The escapes name the composed letters. The comparison goes by code unit, so a name with
    // separate combining accents would not match.
    EXPECT_EQ(QFileInfo(fixture(Fixture::nonAsciiName)).fileName(), QStringLiteral("\u00DCberraschung caf\u00E9.mp4"));
}

TEST(MediaFixtures, CustomClipsFollowTheirSpec) {
    ClipSpec delayed;
    delayed.seconds = 1;
    delayed.audioDelay = 0.5;
    delayed.audioSeconds = 0.5;
    const Probe d = probe(clip(delayed));
    ASSERT_TRUE(d.audio && d.video);
    // The sound runs from 0.5 to 1.0 s, ending with the picture. The tolerance is a little over
    // one AAC frame.
    EXPECT_NEAR(jsonNumber(*d.audio, "start_time"), 0.5, 0.03);
    EXPECT_NEAR(jsonNumber(*d.audio, "duration"), 0.5, 0.05);
    EXPECT_NEAR(jsonNumber(*d.video, "duration"), 1.0, 0.05);

    ClipSpec black;
    black.width = 320;
    black.height = 240;
    black.blackFrom = 0.4;
    black.blackTo = 0.8;
    black.gop = 5;
    black.audio = false;
    const QString blackPath = clip(black);
    const QImage dark = decodeFrame(blackPath, 15);  // 0.6 s
    ASSERT_EQ(dark.size(), QSize(320, 240));
    // The points lie in the marked corner (40x30 here), the middle and the band (the last 30
    // rows), so the black must cover the mark and the band too.
    for (const QPoint point : {QPoint(10, 10), QPoint(160, 120), QPoint(160, 230)})
        EXPECT_TRUE(near(dark.pixelColor(point), Qt::black, 12));
    // Frame 5 is at 0.2 s, before the black begins at 0.4 s, so the mark must still show.
    EXPECT_TRUE(isMarkRed(decodeFrame(blackPath, 5).pixelColor(10, 10)));

    ClipSpec same = black;
    // An equal spec must give the same cached file, and a change of `gop` alone another one. A
    // ClipSpec field that affects the file but not the cache's key would hand a test some other
    // spec's clip.
    EXPECT_EQ(clip(same), blackPath);
    same.gop = 10;
    EXPECT_NE(clip(same), blackPath);
}

TEST(MediaFixtures, FakeToolsAreExecutableScripts) {
    const QString folder = makeFakeToolFolder(QStringLiteral("ffprobe"), QStringLiteral("echo \"probe $1\""));
    addFakeTool(folder, QStringLiteral("ffmpeg"), QStringLiteral("echo oops >&2; exit 3"));
    EXPECT_TRUE(folder.startsWith(testTempDir()));

    // The argument holds a space: split in two on the way, it would leave "x" in $1 and the output
    // would be "probe x".
    const auto probeTool =
        ChildProcess::run(QDir(folder).filePath(QStringLiteral("ffprobe")), {QStringLiteral("x y")}, std::chrono::seconds(60));
    EXPECT_EQ(probeTool.standardOutput, QByteArray("probe x y\n"));

    // Checks that the second tool in the folder runs too, and that its exit code and its standard
    // error reach the caller unchanged.
    const auto ffmpegTool = ChildProcess::run(QDir(folder).filePath(QStringLiteral("ffmpeg")), {}, std::chrono::seconds(60));
    EXPECT_EQ(ffmpegTool.status.exitCode, 3);
    EXPECT_EQ(ffmpegTool.standardError, QByteArray("oops\n"));
}

}  // namespace
}  // namespace kivo::test
