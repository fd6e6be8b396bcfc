// test-label: media
// HDR pictures (HEVC Main10 in BT.2020, PQ with its HDR10 metadata or HLG) through the routes
// that re-encode: a file that is wholly one HDR stays that HDR (10-bit, its tags, a PQ file's
// mastering display and light levels), a join of unlike colours is tone-mapped to SDR BT.709 and
// tagged so, and an SDR file stays as it was. Each bar of each clip keeps its colour: compared
// with the source's bar tone-mapped by the same zscale/tonemap chain (an HDR output is tone-mapped
// alike before the comparison) within 6 code values of 8-bit Y'CbCr.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/ImageGenerator.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>

using namespace kivo;
using test::ColourKind;

namespace {

// Largest difference allowed between a bar and its reference, in 8-bit code values of Y, Cb and
// Cr: two encodes of a flat bar (x265 / x264 at their routes' rates) and one tone map.
constexpr int kTolerance = 6;

enum class Expect { pq, hlg, sdrBt709, sdrUntagged };

struct Input {
    ColourKind kind;
    int frameRate = 25;
};

struct Case {
    const char* name;
    std::vector<Input> inputs;
    // Runs the inputs (copies in one folder) and returns the output.
    std::function<QString(const std::vector<QString>&, const RunEvents&)> run;
    Expect expect;
    const char* traceLine;      // a trace line that names the choice ("" none asked)
    const char* routeLine = "";  // a trace line of the route that wrote it ("" none asked)
};

// The case by its name in a failure's message (its bytes hold padding and functions).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

QString joined(const std::vector<QString>& inputs, const RunEvents& events) {
    return test::runJoin(inputs, events, 0);
}

QString trimmedJoined(const std::vector<QString>& inputs, const RunEvents& events) {
    return test::runJoin(inputs, events, 0.2);
}

std::function<QString(const std::vector<QString>&, const RunEvents&)> introOutro(bool ffmpegOnly) {
    return [ffmpegOnly](const std::vector<QString>& inputs, const RunEvents& events) {
        test::EngineSetup setup;
        setup.logo = test::solidLogo(QSize(40, 20), QColor(255, 0, 255));
        setup.introOutroPosition = IntroOutroLogoPosition::topLeft;
        auto run = [setup](const QString& input, const RunEvents& e) { return test::runIntroOutro(input, e, setup); };
        return ffmpegOnly ? test::ffmpegRouteOnly(run)(inputs.front(), events) : run(inputs.front(), events);
    };
}

QString nativeJoined(const std::vector<QString>& inputs, const RunEvents& events) {
    const test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    return joined(inputs, events);
}

std::function<QString(const std::vector<QString>&, const RunEvents&)> watermark(WatermarkMode mode, bool ffmpegOnly) {
    return [mode, ffmpegOnly](const std::vector<QString>& inputs, const RunEvents& events) {
        test::EngineSetup setup;
        setup.watermarkPlacement = WatermarkPlacement::topLeft;
        auto run = [setup, mode](const QString& input, const RunEvents& e) {
            return test::runWatermark(input, e, setup, mode);
        };
        return ffmpegOnly ? test::ffmpegRouteOnly(run)(inputs.front(), events) : run(inputs.front(), events);
    };
}

const Case kCases[] = {
    {"Full watermark PQ", {{ColourKind::pq}}, watermark(WatermarkMode::full, false), Expect::pq,
     "fallback to ffmpeg encode: HDR source (PQ bt2020 10-bit)"},
    {"Full watermark HLG", {{ColourKind::hlg}}, watermark(WatermarkMode::full, false), Expect::hlg, ""},
    {"Full watermark ffmpeg PQ", {{ColourKind::pq}}, watermark(WatermarkMode::full, true), Expect::pq, ""},
    {"Hidden watermark PQ", {{ColourKind::pq}}, watermark(WatermarkMode::hidden, false), Expect::pq, ""},
    {"Full watermark SDR", {{ColourKind::sdr}}, watermark(WatermarkMode::full, false), Expect::sdrUntagged, ""},
    {"Join PQ + SDR", {{ColourKind::pq}, {ColourKind::sdr}}, joined, Expect::sdrBt709,
     "Join colour: tone-map PQ bt2020 10-bit, SDR untagged 8-bit to SDR bt709", "normalize encode"},
    {"Join HLG + PQ", {{ColourKind::hlg}, {ColourKind::pq}}, joined, Expect::sdrBt709,
     "Join colour: tone-map HLG bt2020 10-bit, PQ bt2020 10-bit to SDR bt709", "normalize encode"},
    {"Join PQ 25 fps + PQ 30 fps (grouped)", {{ColourKind::pq}, {ColourKind::pq, 30}}, joined, Expect::pq,
     "Join colour: keep PQ bt2020 10-bit", "normalize encode"},
    {"Join HLG with itself (copy)", {{ColourKind::hlg}, {ColourKind::hlg}}, joined, Expect::hlg,
     "Join compatibility: copy", "FFmpeg concat copy"},
    {"Trimmed join PQ + SDR (composition)", {{ColourKind::pq}, {ColourKind::sdr}}, trimmedJoined, Expect::sdrBt709,
     "Join colour: tone-map", "AVFoundation export: "},
    {"Trimmed join HLG + HLG (composition)", {{ColourKind::hlg}, {ColourKind::hlg}}, trimmedJoined, Expect::hlg,
     "Join colour: keep HLG bt2020 10-bit", "AVFoundation export: "},
    {"Intro/Outro PQ", {{ColourKind::pq}}, introOutro(false), Expect::pq,
     "native render fallback: HDR source (PQ bt2020 10-bit)"},
    {"Intro/Outro ffmpeg HLG", {{ColourKind::hlg}}, introOutro(true), Expect::hlg, ""},
    {"Native join PQ + SDR", {{ColourKind::pq}, {ColourKind::sdr}}, nativeJoined, Expect::sdrBt709,
     "Join route=ffmpeg reason=HDR colour", "normalize encode"},
    {"Native join HLG + HLG at 30 fps", {{ColourKind::hlg}, {ColourKind::hlg, 30}}, nativeJoined, Expect::hlg,
     "Join route=ffmpeg reason=HDR colour", "normalize encode"},
};

QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

// The side data of the first video frame, as ffprobe reports it.
QJsonArray firstFrameSideData(const QString& path) {
    const auto probed = ChildProcess::run(
        test::ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                              QStringLiteral("v:0"), QStringLiteral("-read_intervals"), QStringLiteral("%+#1"),
                              QStringLiteral("-show_frames"), QStringLiteral("-of"), QStringLiteral("json"), path});
    const QJsonArray frames =
        QJsonDocument::fromJson(probed.standardOutput).object().value(QStringLiteral("frames")).toArray();
    return frames.isEmpty() ? QJsonArray() : frames.first().toObject().value(QStringLiteral("side_data_list")).toArray();
}

QJsonObject sideData(const QJsonArray& list, const QString& type) {
    for (const auto& value : list) {
        if (value.toObject().value(QStringLiteral("side_data_type")).toString() == type) return value.toObject();
    }
    return {};
}

// The tone map the reference is made with: linear light, BT.709 primaries, Hable, BT.709 video.
QString toneMap(const QString& transfer) {
    return QStringLiteral("zscale=tin=") + transfer +
           QStringLiteral(":pin=bt2020:min=bt2020nc:rin=limited:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                          "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=limited,");
}

using Yuv = std::array<int, 3>;
constexpr int kBarCentres[] = {48, 144, 240};
constexpr int kBarRow = 110;  // below the logo in the top-left corner

// The 8-bit Y'CbCr of the three bars at `seconds` into `path`, tone-mapped first from `transfer`
// (none: as stored, or put through `convert`).
std::vector<Yuv> barsAt(const QString& path, double seconds, const QString& transfer, const QString& convert = {}) {
    const QString filter = (transfer.isEmpty() ? convert : toneMap(transfer)) + QStringLiteral("format=yuv444p");
    const auto grabbed = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QString::number(seconds),
                             QStringLiteral("-i"), path, QStringLiteral("-vf"), filter, QStringLiteral("-frames:v"),
                             QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-")});
    const QByteArray& bytes = grabbed.standardOutput;
    const int width = 288, height = 144, plane = width * height;
    std::vector<Yuv> bars;
    if (bytes.size() < 3 * plane) {
        ADD_FAILURE() << "no frame at " << seconds << " s of " << path.toStdString() << ": "
                      << grabbed.standardError.toStdString();
        return bars;
    }
    for (int x : kBarCentres) {
        Yuv yuv{};
        for (int p = 0; p < 3; ++p) yuv[p] = static_cast<unsigned char>(bytes[p * plane + kBarRow * width + x]);
        bars.push_back(yuv);
    }
    return bars;
}

QString transferOf(ColourKind kind) {
    return kind == ColourKind::pq ? QStringLiteral("smpte2084")
                                  : kind == ColourKind::hlg ? QStringLiteral("arib-std-b67") : QString();
}

class HdrColourMediaTest : public ::testing::TestWithParam<Case> {};

TEST_P(HdrColourMediaTest, KeepsOrConvertsTheColourAndSaysWhatItHolds) {
    const Case& c = GetParam();
    const QString folder = test::makeTempFolder(QStringLiteral("hdr"));
    std::vector<QString> inputs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        const QString fixture = test::barsClip(c.inputs[i].kind, c.inputs[i].frameRate);
        ASSERT_FALSE(fixture.isEmpty());
        inputs.push_back(test::copyInto(folder, QStringLiteral("clip%1.mp4").arg(i + 1), fixture));
    }
    test::EngineLog log;
    const std::optional<QString> written = log.run([&](const RunEvents& events) { return c.run(inputs, events); });
    if (!written) return;
    const QString output = *written;
    const std::string trace = log.lines().join(QLatin1Char('\n')).toStdString();
    for (const char* wanted : {c.traceLine, c.routeLine}) {
        if (!*wanted) continue;
        EXPECT_TRUE(log.has(wanted)) << "no \"" << wanted << "\" in\n" << trace;
    }

    // The tags and depth.
    const QJsonObject video = test::firstStreamJson(output, QStringLiteral("video"));
    const bool hdr = c.expect == Expect::pq || c.expect == Expect::hlg;
    EXPECT_EQ(text(video, "pix_fmt"), hdr ? QStringLiteral("yuv420p10le") : QStringLiteral("yuv420p")) << trace;
    if (hdr) {
        EXPECT_EQ(text(video, "codec_name"), QStringLiteral("hevc"));
        EXPECT_EQ(text(video, "profile"), QStringLiteral("Main 10"));
        EXPECT_EQ(text(video, "color_transfer"),
                  c.expect == Expect::pq ? QStringLiteral("smpte2084") : QStringLiteral("arib-std-b67"));
        EXPECT_EQ(text(video, "color_primaries"), QStringLiteral("bt2020"));
        EXPECT_EQ(text(video, "color_space"), QStringLiteral("bt2020nc"));
        EXPECT_EQ(text(video, "color_range"), QStringLiteral("tv"));
    } else if (c.expect == Expect::sdrBt709) {
        EXPECT_EQ(text(video, "color_transfer"), QStringLiteral("bt709"));
        EXPECT_EQ(text(video, "color_primaries"), QStringLiteral("bt709"));
        EXPECT_EQ(text(video, "color_space"), QStringLiteral("bt709"));
    } else {
        // An untagged SDR source stays untagged, as it was written before.
        EXPECT_FALSE(video.contains(QStringLiteral("color_transfer")));
        EXPECT_FALSE(video.contains(QStringLiteral("color_primaries")));
    }
    // A PQ file keeps the source's mastering display and light levels.
    if (c.expect == Expect::pq) {
        const QJsonArray side = firstFrameSideData(output);
        const QJsonObject mastering = sideData(side, QStringLiteral("Mastering display metadata"));
        EXPECT_EQ(text(mastering, "max_luminance"), QStringLiteral("10000000/10000")) << trace;
        EXPECT_EQ(text(mastering, "red_x"), QStringLiteral("34000/50000"));
        EXPECT_EQ(text(mastering, "white_point_y"), QStringLiteral("16450/50000"));
        const QJsonObject light = sideData(side, QStringLiteral("Content light level metadata"));
        EXPECT_EQ(light.value(QStringLiteral("max_content")).toInt(), 1000);
        EXPECT_EQ(light.value(QStringLiteral("max_average")).toInt(), 400);
    }

    // Each clip's bars, half a second into its place.
    const QString outputTransfer =
        c.expect == Expect::pq ? QStringLiteral("smpte2084") : c.expect == Expect::hlg ? QStringLiteral("arib-std-b67") : QString();
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        // An SDR clip of 144 lines is read as BT.601: in a BT.709 output its bars are those values
        // in BT.709's matrix.
        const bool toBt709 = c.expect == Expect::sdrBt709 && c.inputs[i].kind == ColourKind::sdr;
        const std::vector<Yuv> reference =
            barsAt(inputs[i], 0.5, transferOf(c.inputs[i].kind),
                   toBt709 ? QStringLiteral("zscale=min=170m:rin=limited:m=709:r=limited,") : QString());
        const std::vector<Yuv> written = barsAt(output, static_cast<double>(i) + 0.5, outputTransfer);
        ASSERT_EQ(written.size(), reference.size());
        for (std::size_t bar = 0; bar < reference.size(); ++bar) {
            for (int p = 0; p < 3; ++p) {
                EXPECT_NEAR(written[bar][p], reference[bar][p], kTolerance)
                    << "clip " << i + 1 << ", bar " << bar + 1 << ", plane " << p;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, HdrColourMediaTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return test::caseName(info.param.name); });

// A grab of an HDR picture (thumbnails, sheets, the player) shows it as players do on an SDR
// screen: tone-mapped, each bar within the tolerance of the reference chain's RGB.
TEST(HdrFrameGrabTest, ShowsAnHdrPictureToneMapped) {
    for (const ColourKind kind : {ColourKind::pq, ColourKind::hlg}) {
        const QString clip = test::barsClip(kind);
        ASSERT_FALSE(clip.isEmpty());
        ImageGenerator generator{MediaAsset(clip)};
        const QImage grabbed = generator.copyImage(MediaTime::fromSeconds(0.5)).image();
        ASSERT_EQ(grabbed.size(), QSize(288, 144));
        const auto reference = ChildProcess::run(
            test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QStringLiteral("0.5"),
                                 QStringLiteral("-i"), clip, QStringLiteral("-vf"),
                                 toneMap(transferOf(kind)) + QStringLiteral("format=rgb24"), QStringLiteral("-frames:v"),
                                 QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-")});
        ASSERT_GE(reference.standardOutput.size(), 288 * 144 * 3);
        for (int x : kBarCentres) {
            const QColor shown = grabbed.pixelColor(x, kBarRow);
            const auto* rgb = reinterpret_cast<const unsigned char*>(reference.standardOutput.constData()) +
                              (kBarRow * 288 + x) * 3;
            EXPECT_NEAR(shown.red(), rgb[0], kTolerance) << transferOf(kind).toStdString() << " bar at " << x;
            EXPECT_NEAR(shown.green(), rgb[1], kTolerance) << transferOf(kind).toStdString() << " bar at " << x;
            EXPECT_NEAR(shown.blue(), rgb[2], kTolerance) << transferOf(kind).toStdString() << " bar at " << x;
        }
    }
}

}  // namespace
