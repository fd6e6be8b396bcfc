// test-label: media
// SDR pictures of every common kind (BT.601 SD as cameras and DVDs write it, tagged or not; HD
// tagged smpte170m; a phone's full-range BT.601; an MJPEG camera's AVI; RGB animation; BT.2020
// SDR) through the ffmpeg routes that re-encode them: joined with clips of another colour or size,
// watermarked, optimized, given an intro and outro. Each output is read as a player reads it (its
// tags; untagged: BT.709 from 720 lines up, BT.601 below) and each of the six patches of each clip
// must come out within kTolerance of the source's own patch read the same way (their distance from
// the true colours is printed too). An untagged clip's output stays as it was written before:
// untagged (its video packets' MD5 is printed, to compare builds with).

#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/VideoColour.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <iostream>
#include <set>

using namespace kivo;
using test::PatchKind;

namespace {

// Largest difference of any channel of a patch from the source's patch: one encode of a flat
// patch at the route's rate and one conversion.
constexpr int kTolerance = 6;

struct Clip {
    PatchKind kind = PatchKind::bt709;
    QSize size{1280, 720};
    bool hlg = false;  // an HLG bars clip instead (its bars are the HDR test's); not read here
    int frameRate = 25;
};

using Route = std::function<QString(const std::vector<QString>&, const RunEvents&)>;

enum class Tags {
    untagged,  // no colour stated, as an untagged source was written before
    stated,    // matrix, primaries and transfer stated
};

struct Row {
    const char* name;
    std::vector<Clip> clips;
    Route run;
    Tags tags = Tags::stated;
    double trimStart = 0;         // seconds off the start of every clip after the first
    bool logoTopLeft = false;     // the top-left patch lies under the logo: left out
    const char* routeLine = "";   // a trace line of the route that wrote it ("" none asked)
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Route joined(double trimStart = 0) {
    return [trimStart](const std::vector<QString>& inputs, const RunEvents& events) {
        return test::runJoin(inputs, events, trimStart);
    };
}

test::EngineSetup logoTopLeft() {
    test::EngineSetup setup;
    setup.logo = test::solidLogo(QSize(40, 20), QColor(255, 0, 255));
    setup.watermarkPlacement = WatermarkPlacement::topLeft;
    setup.introOutroPosition = IntroOutroLogoPosition::topLeft;
    return setup;
}

Route watermarked(WatermarkMode mode) {
    return [mode](const std::vector<QString>& inputs, const RunEvents& events) {
        const test::EngineSetup setup = logoTopLeft();
        return test::ffmpegRouteOnly([&](const QString& input, const RunEvents& e) {
            return test::runWatermark(input, e, setup, mode);
        })(inputs.front(), events);
    };
}

QString introOutro(const std::vector<QString>& inputs, const RunEvents& events) {
    const test::EngineSetup setup = logoTopLeft();
    return test::ffmpegRouteOnly([&](const QString& input, const RunEvents& e) {
        return test::runIntroOutro(input, e, setup);
    })(inputs.front(), events);
}

QString optimized(const std::vector<QString>& inputs, const RunEvents& events) {
    return test::ffmpegRouteOnly([](const QString& input, const RunEvents& e) {
        VideoOptimizer::Settings settings;
        settings.mode = VideoOptimizer::Mode::force;
        settings.preset = VideoOptimizer::QualityPreset::fast;
        return VideoOptimizer::optimize(input, settings, e).outputURL;
    })(inputs.front(), events);
}

const QSize kSd{640, 480};

const Row kRows[] = {
    // The join's grouped chunks: the SD clip converted to the HD canvas's BT.709, stated.
    {"Join SD + HD", {{PatchKind::bt601, kSd}, {PatchKind::bt709}}, joined(), Tags::stated, 0, false,
     "normalize encode"},
    {"Join HD + SD", {{PatchKind::bt709}, {PatchKind::bt601, kSd}}, joined(), Tags::stated, 0, false,
     "normalize encode"},
    {"Join SD tagged smpte170m + HD", {{PatchKind::bt601Tagged, kSd}, {PatchKind::bt709}}, joined(), Tags::stated, 0,
     false, "normalize encode"},
    {"Join HLG + SD", {{PatchKind::bt709, QSize(288, 144), true}, {PatchKind::bt601, kSd}}, joined(), Tags::stated, 0,
     false, "normalize encode"},
    {"Join HD + RGB animation", {{PatchKind::bt709}, {PatchKind::rgbAnimation}}, joined(), Tags::stated, 0, false,
     "normalize encode"},
    {"Join HD + BT.2020 SDR", {{PatchKind::bt709}, {PatchKind::bt2020Sdr}}, joined(), Tags::stated, 0, false,
     "normalize encode"},
    // Same size and coding, shown unlike: no stream copy under the first clip's tags.
    {"Join HD tagged smpte170m + HD", {{PatchKind::bt601Tagged}, {PatchKind::bt709}}, joined(), Tags::stated, 0,
     false, "normalize encode"},
    // Trimmed: the composition export (the in-process route).
    {"Trimmed join SD + HD", {{PatchKind::bt601, kSd}, {PatchKind::bt709}}, joined(0.2), Tags::stated, 0.2},
    {"Trimmed join HD + SD", {{PatchKind::bt709}, {PatchKind::bt601, kSd}}, joined(0.2), Tags::stated, 0.2},
    // The watermark's, Intro/Outro's and Smart Optimize's ffmpeg encodes: the source's colour, stated.
    {"Full watermark full-range BT.601 HD", {{PatchKind::fullRange601}}, watermarked(WatermarkMode::full),
     Tags::stated, 0, true, "Encoding"},
    {"Full watermark smpte170m HD", {{PatchKind::bt601Tagged}}, watermarked(WatermarkMode::full), Tags::stated, 0,
     true, "Encoding"},
    {"Hidden watermark full-range BT.601 HD", {{PatchKind::fullRange601}}, watermarked(WatermarkMode::hidden),
     Tags::stated, 0, true, "Encoding"},
    {"Hidden watermark smpte170m HD", {{PatchKind::bt601Tagged}}, watermarked(WatermarkMode::hidden), Tags::stated,
     0, true, "Encoding"},
    {"Smart Optimize MJPEG camera AVI", {{PatchKind::mjpegAvi}}, optimized, Tags::stated, 0, false,
     "Encoding with ffmpeg"},
    {"Intro/Outro full-range BT.601 HD", {{PatchKind::fullRange601}}, introOutro, Tags::stated, 0, true},
    // Untagged as before.
    {"Join HD 25 fps + HD 30 fps untagged", {{PatchKind::bt709}, {PatchKind::bt709, QSize(1280, 720), false, 30}},
     joined(), Tags::untagged, 0, false, "normalize encode"},
    {"Full watermark untagged HD", {{PatchKind::bt709}}, watermarked(WatermarkMode::full), Tags::untagged, 0, true,
     "Encoding"},
    {"Hidden watermark untagged HD", {{PatchKind::bt709}}, watermarked(WatermarkMode::hidden), Tags::untagged, 0,
     true, "Encoding"},
    // (Smart Optimize passes an H.264 source through: an RGB one is re-encoded, into SD as before.)
    {"Smart Optimize RGB animation SD", {{PatchKind::rgbAnimation, kSd}}, optimized, Tags::untagged, 0, false,
     "Encoding with ffmpeg"},
    {"Intro/Outro untagged HD", {{PatchKind::bt709}}, introOutro, Tags::untagged, 0, true},
};

QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

// The MD5 of the file's video packets as stored.
QString videoMd5(const QString& path) {
    const auto hashed = ChildProcess::run(test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"),
                                                               QStringLiteral("-i"), path, QStringLiteral("-map"),
                                                               QStringLiteral("0:v"), QStringLiteral("-c"),
                                                               QStringLiteral("copy"), QStringLiteral("-f"),
                                                               QStringLiteral("md5"), QStringLiteral("-")});
    return QString::fromLatin1(hashed.standardOutput).trimmed().remove(QStringLiteral("MD5="));
}

// The largest difference of any channel of any patch between two readings (the top-left patch
// left out where a logo lies on it).
int worstDifference(const QList<QColor>& a, const QList<QColor>& b, bool skipTopLeft) {
    if (a.size() != test::patchColours().size() || b.size() != a.size()) return 255;
    int worst = 0;
    for (qsizetype i = skipTopLeft ? 1 : 0; i < a.size(); ++i) {
        worst = std::max({worst, std::abs(a[i].red() - b[i].red()), std::abs(a[i].green() - b[i].green()),
                          std::abs(a[i].blue() - b[i].blue())});
    }
    return worst;
}

// How far a clip's patches at `seconds` into `output` are from the source's own patches at
// `sourceSeconds`, both read as a player reads them; their distance from the true colours is
// printed beside it (a BT.2020 clip stored in 8 bits reads up to 8 off by itself).
int worstPatch(const QString& output, double seconds, const QRectF& area, const QString& source,
               double sourceSeconds, bool skipTopLeft, const std::string& what) {
    const QList<QColor> shown = test::shownPatches(output, seconds, area);
    const QList<QColor> original = test::shownPatches(source, sourceSeconds);
    const int fromSource = worstDifference(shown, original, skipTopLeft);
    std::cout << "[ colour   ] " << what << ": worst patch " << fromSource << " from the source's, "
              << worstDifference(shown, test::patchColours(), skipTopLeft) << " from the true colour (source "
              << worstDifference(original, test::patchColours(), false) << ")\n";
    return fromSource;
}

QString clipFor(const Clip& clip) {
    if (clip.hlg) return test::barsClip(test::ColourKind::hlg);
    return test::patchClip({clip.kind, clip.size, 1.0, clip.frameRate});
}

class SdrColourRoutesMediaTest : public ::testing::TestWithParam<Row> {};

TEST_P(SdrColourRoutesMediaTest, ShowsEveryPatchAsItsSourceDoes) {
    const Row& row = GetParam();
    const QString folder = test::makeTempFolder(QStringLiteral("sdr"));
    std::vector<QString> inputs;
    for (std::size_t i = 0; i < row.clips.size(); ++i) {
        const QString fixture = clipFor(row.clips[i]);
        ASSERT_FALSE(fixture.isEmpty());
        const QString name = QStringLiteral("clip%1.").arg(i + 1) + QFileInfo(fixture).suffix();
        inputs.push_back(test::copyInto(folder, name, fixture));
    }
    test::EngineLog log;
    const std::optional<QString> written = log.run([&](const RunEvents& events) { return row.run(inputs, events); });
    if (!written) return;
    const QString output = *written;
    const std::string trace = log.lines().join(QLatin1Char('\n')).toStdString();
    if (*row.routeLine) {
        EXPECT_TRUE(log.has(row.routeLine)) << "no \"" << row.routeLine << "\" in\n" << trace;
    }

    const QJsonObject video = test::firstStreamJson(output, QStringLiteral("video"));
    EXPECT_EQ(text(video, "pix_fmt"), QStringLiteral("yuv420p")) << trace;
    if (row.tags == Tags::stated) {
        for (const char* key : {"color_space", "color_primaries", "color_transfer"}) {
            EXPECT_FALSE(text(video, key).isEmpty() || text(video, key) == QLatin1String("unknown"))
                << key << " not stated\n" << trace;
        }
        EXPECT_EQ(text(video, "color_range"), QStringLiteral("tv"));
    } else {
        for (const char* key : {"color_space", "color_primaries", "color_transfer"}) {
            EXPECT_FALSE(video.contains(QLatin1String(key))) << key << " stated: " << text(video, key).toStdString();
        }
    }
    // For comparing builds on one machine (the encoders' output depends on their thread count).
    std::cout << "[ colour   ] " << row.name << ": video packets " << videoMd5(output).toStdString() << "\n";

    // Each clip's patches in the middle of its place in the output.
    const double frameAspect = video.value(QStringLiteral("width")).toDouble() /
                               std::max(1.0, video.value(QStringLiteral("height")).toDouble());
    double start = 0;
    for (std::size_t i = 0; i < row.clips.size(); ++i) {
        const double length = 1.0 - (i == 0 ? 0 : row.trimStart);
        const Clip& clip = row.clips[i];
        if (!clip.hlg) {
            const QRectF area = test::fittedArea(double(clip.size.width()) / clip.size.height(), frameAspect);
            const double sourceSeconds = (i == 0 ? 0 : row.trimStart) + length / 2;
            const int worst = worstPatch(output, start + length / 2, area, inputs[i], sourceSeconds, row.logoTopLeft,
                                         std::string(row.name) + ", clip " + std::to_string(i + 1));
            EXPECT_LE(worst, kTolerance) << "clip " << i + 1 << "\n" << trace;
        }
        start += length;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SdrColourRoutesMediaTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Each frame's colour description as ffprobe reads it (format, range, matrix, primaries, transfer).
std::set<QString> frameColours(const QString& path) {
    const auto probed = ChildProcess::run(
        test::ffprobePath(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
         QStringLiteral("-show_entries"),
         QStringLiteral("frame=pix_fmt,color_range,color_space,color_primaries,color_transfer"), QStringLiteral("-of"),
         QStringLiteral("json"), path});
    std::set<QString> colours;
    const QJsonArray frames =
        QJsonDocument::fromJson(probed.standardOutput).object().value(QStringLiteral("frames")).toArray();
    for (const auto& frame : frames) {
        const QJsonObject f = frame.toObject();
        colours.insert(text(f, "pix_fmt") + u' ' + text(f, "color_range") + u' ' + text(f, "color_space") + u' ' +
                       text(f, "color_primaries") + u' ' + text(f, "color_transfer"));
    }
    return colours;
}

// A patch clip with key frames every 0.24 s (the hidden route cuts at key frames), its colour
// stated as the patch clip states it.
QString keyFramedPatchClip(PatchKind kind, const QString& folder) {
    const QString source = test::patchClip({kind, QSize(1280, 720), 3.0, 25});
    const QString output = folder + QStringLiteral("/keyframed.mp4");
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), source,
                          QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                          QStringLiteral("ultrafast"), QStringLiteral("-qp"), QStringLiteral("4"), QStringLiteral("-g"),
                          QStringLiteral("6"), QStringLiteral("-c:a"), QStringLiteral("copy")};
    const VideoColour colour = readVideoColour(source);
    if (colour.range == QLatin1String("pc")) arguments << QStringLiteral("-pix_fmt") << QStringLiteral("yuvj420p");
    const std::pair<const char*, QString> tags[] = {{"-colorspace", colour.matrix},
                                                    {"-color_primaries", colour.primaries},
                                                    {"-color_trc", colour.transfer},
                                                    {"-color_range", colour.range}};
    for (const auto& [option, value] : tags) {
        if (!value.isEmpty()) arguments << QLatin1String(option) << value;
    }
    const auto made = ChildProcess::run(test::ffmpegPath(), arguments << output);
    return made.status.success() ? output : QString();
}

// The hidden route re-encodes the bursts and copies the rest: every piece holds the copied
// pieces' colour (format, range, matrix, tags), so the joined stream shows one colour throughout.
TEST(SdrColourRoutesMediaTest, HiddenSegmentPiecesHoldTheSourcesColour) {
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    for (const PatchKind kind : {PatchKind::fullRange601, PatchKind::bt601Tagged, PatchKind::bt709}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const QString folder = test::makeTempFolder(QStringLiteral("hidden"));
        const QString source = keyFramedPatchClip(kind, folder);
        ASSERT_FALSE(source.isEmpty());
        WatermarkSourceInfo info = WatermarkRenderEngine::inspect(source);
        info.colour = readVideoColour(source);
        WatermarkSettings settings;
        settings.mode = WatermarkMode::hidden;
        settings.appearance.placement = WatermarkPlacement::topLeft;
        WatermarkPlan plan;
        plan.duration = info.duration;
        plan.segments.emplace_back(1.1, 0.9, 0);
        const QString output = folder + QStringLiteral("/hidden.mp4");
        const QString logo = WatermarkLogoCache::cachedWatermarkLogoURL(
            test::solidLogo(QSize(40, 20), QColor(255, 0, 255)), info, settings);
        QStringList lines;
        const auto record = [&](const QString& line) { lines << line; };
        ASSERT_NO_THROW(WatermarkRenderEngine::renderHiddenSegmentPipeline(source, output, logo, settings, info, plan,
                                                                           tools, record, record, {}))
            << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Encoding burst 2/3"))) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Copying segment 1/3"))) << lines.join('\n').toStdString();

        const std::set<QString> sourceColours = frameColours(source);
        ASSERT_EQ(sourceColours.size(), 1u);
        const std::set<QString> outputColours = frameColours(output);
        EXPECT_EQ(outputColours, sourceColours);
        // A copied picture and one in the burst, as a player reads them.
        for (const double seconds : {0.5, 1.5, 2.6}) {
            const int worst = worstPatch(output, seconds, QRectF(0, 0, 1, 1), source, seconds, true,
                                         "hidden pieces " + std::to_string(static_cast<int>(kind)) + " at " +
                                             std::to_string(seconds) + " s");
            EXPECT_LE(worst, kTolerance) << "at " << seconds << " s";
        }
    }
}

}  // namespace
