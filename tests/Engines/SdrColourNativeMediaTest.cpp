// test-label: media
// SDR pictures of every common colour (BT.601 SD untagged or tagged, BT.709 HD, a phone's
// full-range BT.601, an MJPEG camera AVI, QuickTime Animation RGB, BT.2020 SDR) through the
// in-process routes: the composition export, the native join, the native watermark and
// Intro/Outro renders, the native transcode and the sheets' frame grabs. Every written picture is
// read as a player reads it (by its tags; untagged by its height) and each of its six flat patches
// must show its true colour within kTolerance; an untagged HD source's output stays untagged.

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QImage>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>

using namespace kivo;
using test::PatchKind;

namespace {

// Largest difference of any channel of a patch from its true sRGB colour, in 8-bit code values:
// one encode of a flat patch in 4:2:0 and the conversions on the way (the core's own checks hold
// the same). The faults this catches are 23 to 70 off.
constexpr int kTolerance = 6;
// An 8-bit BT.2020 picture of these saturated colours reads 8 off on its own (its code values
// lie closer together than BT.709's): its patches are held to 10.
constexpr int kWideGamutTolerance = 10;

int toleranceFor(PatchKind kind) { return kind == PatchKind::bt2020Sdr ? kWideGamutTolerance : kTolerance; }
// Saturated patches (near the gamut's corners) are held to the source's own patches as a player
// reads them (those lie 3 to 4 from the true colours): within 8. A picture read with another
// matrix than the one it is written with, and clipped in RGB on the way, shows them 27 to 36 off.
constexpr int kSaturatedTolerance = 8;

using Run = std::function<QString(const std::vector<QString>&, const RunEvents&)>;

struct Input {
    PatchKind kind;
    QSize size{1280, 720};
    double seconds = 1.0;
    // An HLG clip of three bars (288 x 144, 1 s) instead of patches; its own colours are
    // HdrColourMediaTest's.
    bool hlgBars = false;
    bool saturated = false;  // saturated patches, held to the source's own
};

struct Case {
    const char* name;
    std::vector<Input> inputs;
    Run run;
    const char* routeLine;        // a trace line of the route that must have written it
    bool untaggedOutput = false;  // the output must state no colour (an untagged source, untouched)
    bool sheet = false;           // the output is a contact sheet (JPEG), not a movie
    double trim = 0;              // seconds off the start of every clip after the first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every clip after the first trimmed at its start: the join goes through the composition export.
constexpr double kTrim = 0.2;

QString trimmedJoined(const std::vector<QString>& inputs, const RunEvents& events) {
    return test::runJoin(inputs, events, kTrim);
}

QString nativeJoined(const std::vector<QString>& inputs, const RunEvents& events) {
    const test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    const test::ScopedEnv nativeCopy("KIVOVIDEO_NATIVE_AUDIO_COPY", "1");
    return test::runJoin(inputs, events, 0);
}

// A clear logo in the top-left corner: the routes draw it (the hidden watermark anywhere), and
// the patches stay as they are.
test::EngineSetup cornerLogo() {
    test::EngineSetup setup;
    setup.logo = test::solidLogo(QSize(40, 20), QColor(255, 0, 255, 0));
    setup.watermarkPlacement = WatermarkPlacement::topLeft;
    setup.introOutroPosition = IntroOutroLogoPosition::topLeft;
    return setup;
}

Run watermark(WatermarkMode mode) {
    return [mode](const std::vector<QString>& inputs, const RunEvents& events) {
        return test::runWatermark(inputs.front(), events, cornerLogo(), mode);
    };
}

QString introOutro(const std::vector<QString>& inputs, const RunEvents& events) {
    return test::runIntroOutro(inputs.front(), events, cornerLogo());
}

QString optimized(const std::vector<QString>& inputs, const RunEvents& events) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    return VideoOptimizer::optimize(inputs.front(), settings, events).outputURL;
}

QString thumbSheet(const std::vector<QString>& inputs, const RunEvents& events) {
    return VideoThumbExporter::exportSheet(inputs.front(), events);
}

const QSize kSd{640, 480};
const QSize kHd{1280, 720};
const QSize kSmall{640, 360};

Input saturated(PatchKind kind, QSize size) { return {kind, size, 1.0, false, true}; }

const Case kCases[] = {
    // The composition export (a trimmed join), the SD clip first and last.
    {"Trimmed join SD + HD", {{PatchKind::bt601, kSd}, {PatchKind::bt709, kHd}}, trimmedJoined, "AVFoundation export: ", false, false,
     kTrim},
    {"Trimmed join HD + SD", {{PatchKind::bt709, kHd}, {PatchKind::bt601, kSd}}, trimmedJoined, "AVFoundation export: ", false, false,
     kTrim},
    {"Trimmed join HD + tagged SD", {{PatchKind::bt709, kHd}, {PatchKind::bt601Tagged, kSd}}, trimmedJoined,
     "AVFoundation export: ", false, false, kTrim},
    {"Trimmed join HD + RGB", {{PatchKind::bt709, kHd}, {PatchKind::rgbAnimation, kHd}}, trimmedJoined,
     "AVFoundation export: ", false, false, kTrim},
    {"Trimmed join HD + BT.2020 SDR", {{PatchKind::bt709, kHd}, {PatchKind::bt2020Sdr, kHd}}, trimmedJoined,
     "AVFoundation export: ", false, false, kTrim},
    {"Trimmed join HLG + SD", {{PatchKind::bt709, QSize(288, 144), 1.0, true}, {PatchKind::bt601, kSd}}, trimmedJoined,
     "AVFoundation export: ", false, false, kTrim},
    // The native join.
    {"Native join SD + HD", {{PatchKind::bt601, kSd}, {PatchKind::bt709, kHd}}, nativeJoined,
     "Native Join: readers created"},
    {"Native join HD + SD", {{PatchKind::bt709, kHd}, {PatchKind::bt601, kSd}}, nativeJoined,
     "Native Join: readers created"},
    {"Native join HD + HD untagged", {{PatchKind::bt709, kHd}, {PatchKind::bt709, kHd}}, nativeJoined,
     "Native Join: readers created", true},
    // Saturated colours through the join's BGRA canvas: the small clip converted to the HD
    // clip's BT.709 (or kept in it), both read and written with BT.709's matrix.
    {"Native join saturated HD bt709 + small untagged",
     {saturated(PatchKind::bt709Tagged, kHd), saturated(PatchKind::bt601, kSmall)}, nativeJoined,
     "Native Join: readers created"},
    {"Native join saturated HD bt709 + small bt709",
     {saturated(PatchKind::bt709Tagged, kHd), saturated(PatchKind::bt709Tagged, kSmall)}, nativeJoined,
     "Native Join: readers created"},
    {"Native join saturated HD + HD untagged", {saturated(PatchKind::bt709, kHd), saturated(PatchKind::bt709, kHd)},
     nativeJoined, "Native Join: readers created", true},
    // The native watermark render.
    {"Full watermark full-range BT.601 HD", {{PatchKind::fullRange601, kHd}}, watermark(WatermarkMode::full),
     "native render pipeline start"},
    {"Full watermark smpte170m HD", {{PatchKind::bt601Tagged, kHd}}, watermark(WatermarkMode::full),
     "native render pipeline start"},
    {"Hidden watermark full-range BT.601 HD", {{PatchKind::fullRange601, kHd}}, watermark(WatermarkMode::hidden),
     "native render pipeline start"},
    {"Full watermark RGB of odd size", {{PatchKind::rgbAnimation, QSize(1281, 721)}},
     watermark(WatermarkMode::full), "native render pipeline start"},
    {"Full watermark untagged HD", {{PatchKind::bt709, kHd}}, watermark(WatermarkMode::full),
     "native render pipeline start", true},
    {"Full watermark untagged SD", {{PatchKind::bt601, kSd}}, watermark(WatermarkMode::full),
     "native render pipeline start", true},
    // DNxHR (4:2:2, so read as BGRA) stating its BT.709 matrix only.
    {"Full watermark saturated DNxHR matrix only", {saturated(PatchKind::dnxhrMatrixOnly, kSmall)},
     watermark(WatermarkMode::full), "native render pipeline start"},
    {"Hidden watermark saturated DNxHR matrix only", {saturated(PatchKind::dnxhrMatrixOnly, kSmall)},
     watermark(WatermarkMode::hidden), "native render pipeline start"},
    // The native Intro/Outro render.
    {"Intro/Outro full-range BT.601 HD", {{PatchKind::fullRange601, kHd}}, introOutro, "Native metal render"},
    // The native transcode.
    {"Optimize MJPEG camera AVI", {{PatchKind::mjpegAvi, kHd}}, optimized, "Using VTCompressionSession"},
    {"Optimize saturated DNxHR matrix only", {saturated(PatchKind::dnxhrMatrixOnly, kSmall)}, optimized,
     "Using VTCompressionSession"},
    // The sheets' frame grabs.
    {"Thumb sheet BT.2020 SDR", {{PatchKind::bt2020Sdr, kHd, 2.0}}, thumbSheet, "", false, true},
    {"Thumb sheet full-range BT.601 HD", {{PatchKind::fullRange601, kHd, 2.0}}, thumbSheet, "", false, true},
};

// "(r,g,b) ..." of the patches read, for a failure's message.
std::string described(const QList<QColor>& shown) {
    std::string text;
    for (const QColor& c : shown) {
        text += '(' + std::to_string(c.red()) + ',' + std::to_string(c.green()) + ',' + std::to_string(c.blue()) + ") ";
    }
    return text;
}

// Where the picture lies in the output's frame at `seconds`, as fractions of it: the box of
// what is not black (a join fits each clip into its canvas as its layout decides).
QRectF pictureArea(const QString& path, double seconds, int width, int height) {
    const auto grabbed = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QString::number(seconds),
                             QStringLiteral("-i"), path, QStringLiteral("-vf"), QStringLiteral("format=gray"),
                             QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                             QStringLiteral("-")});
    const QByteArray& grey = grabbed.standardOutput;
    if (width <= 0 || height <= 0 || grey.size() < qsizetype(width) * height) return QRectF(0, 0, 1, 1);
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (static_cast<unsigned char>(grey[qsizetype(y) * width + x]) <= 40) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < left || bottom < top) return QRectF(0, 0, 1, 1);
    return QRectF(double(left) / width, double(top) / height, double(right + 1 - left) / width,
                  double(bottom + 1 - top) / height);
}

// Where the first cell's picture lies in a sheet, as fractions of it: the cell covered by a
// picture of `clipAspect`, centred (VideoContactSheetExporterBase's collage).
QRectF firstCellArea(const QImage& sheet, QSize clip) {
    const auto grid = VideoContactSheetExporterBase::gridLayout(AppMode::thumb, QSizeF(clip));
    const double cw = double(sheet.width()) / std::max(1, grid.columns);
    const double ch = double(sheet.height()) / std::max(1, grid.rows);
    const double scale = std::max(cw / clip.width(), ch / clip.height());
    const double w = clip.width() * scale, h = clip.height() * scale;
    return QRectF((cw - w) / 2 / sheet.width(), (ch - h) / 2 / sheet.height(), w / sheet.width(), h / sheet.height());
}

class SdrColourNativeMediaTest : public ::testing::TestWithParam<Case> {};

TEST_P(SdrColourNativeMediaTest, ShowsEachClipsPatchesInTheirTrueColours) {
    const Case& c = GetParam();
    const QString folder = test::makeTempFolder(QStringLiteral("sdr"));
    std::vector<QString> inputs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        const Input& in = c.inputs[i];
        const QString fixture =
            in.hlgBars ? test::barsClip(test::ColourKind::hlg)
                       : test::patchClip({in.kind, in.size, in.seconds, 25, in.saturated});
        ASSERT_FALSE(fixture.isEmpty());
        inputs.push_back(test::copyInto(folder, QStringLiteral("clip%1.").arg(i + 1) + QFileInfo(fixture).suffix(), fixture));
    }
    test::EngineLog log;
    const std::optional<QString> written = log.run([&](const RunEvents& events) { return c.run(inputs, events); });
    if (!written) return;
    const QString output = *written;
    const std::string trace = log.lines().join(QLatin1Char('\n')).toStdString();
    if (*c.routeLine) {
        EXPECT_TRUE(log.has(c.routeLine)) << "no \"" << c.routeLine << "\" in\n" << trace;
    }
    for (const char* fallback : {"fallback", "Native transcode failed", "Join route=ffmpeg"}) {
        EXPECT_FALSE(log.has(fallback)) << "the route fell back:\n" << trace;
    }

    if (c.sheet) {
        const QImage sheet(output);
        ASSERT_FALSE(sheet.isNull()) << output.toStdString();
        const QList<QColor> shown = test::imagePatches(sheet, firstCellArea(sheet, c.inputs.front().size));
        EXPECT_LE(test::patchError(shown), toleranceFor(c.inputs.front().kind))
            << "the sheet's first picture: " << described(shown);
        return;
    }

    const QJsonObject video = test::firstStreamJson(output, QStringLiteral("video"));
    if (c.untaggedOutput) {
        EXPECT_FALSE(video.contains(QStringLiteral("color_space"))) << trace;
        EXPECT_FALSE(video.contains(QStringLiteral("color_primaries"))) << trace;
    }
    // Each clip's patches in the middle of its place in the output (a trimmed clip's place
    // shortened by the trim).
    const int width = video.value(QStringLiteral("width")).toInt();
    const int height = video.value(QStringLiteral("height")).toInt();
    double start = 0;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        const Input& in = c.inputs[i];
        const double length = in.seconds - (i > 0 ? c.trim : 0.0);
        const double middle = start + length / 2;
        const double sourceMiddle = (i > 0 ? c.trim : 0.0) + length / 2;
        start += length;
        if (in.hlgBars) continue;
        const QList<QColor> shown = test::shownPatches(output, middle, pictureArea(output, middle, width, height));
        const QList<QColor> truth = in.saturated ? test::shownPatches(inputs[i], sourceMiddle) : test::patchColours();
        std::cout << "[ colour   ] " << c.name << ", clip " << i + 1 << ": worst patch " << test::patchError(shown, truth)
                  << " from " << (in.saturated ? "the source's" : "the true colour") << "\n";
        EXPECT_LE(test::patchError(shown, truth), in.saturated ? kSaturatedTolerance : toleranceFor(in.kind))
            << "clip " << i + 1 << ": " << described(shown) << "\nsource: " << described(truth) << "\n"
            << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SdrColourNativeMediaTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return test::caseName(info.param.name); });

}  // namespace
