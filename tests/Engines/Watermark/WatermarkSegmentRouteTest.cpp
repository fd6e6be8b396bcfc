// test-label: media
// The hidden segment route on generated sources with key frames every 0.25 s, 2 s and 10 s at
// 25, 29.97 and 60 fps, with and without sound, upright and upside down: the pieces must meet
// exactly, so the output has the source's frames at the source's times, the logo on every burst
// frame, the sound where the source has it, and no timestamp complaints when it is decoded.

#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Engines/Watermark/WatermarkTimeline.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;

namespace {

// One generated source and the bursts to put on it. The frame rate is held twice: as text for the
// clip generator, where "30000/1001" stays exact, and as a number for the time tolerance. The two
// must agree.
struct Case {
    const char* name;
    const char* frameRate;
    double rate;
    int gop;  // frames between key frames
    double seconds;
    bool sound;
    std::vector<std::pair<double, double>> bursts;  // start, length
    int rotation = 0;
};

QString blueLogo() { return test::solidLogo({200, 100}, QColor(0, 0, 255)); }

// Blue must lead both other channels by more than 60, so grey and white picture content does not
// count as logo, while the pure blue logo has room to lose some colour in the lossy encode.
bool isBluish(QColor c) { return c.blue() - c.red() > 60 && c.blue() - c.green() > 60; }

// Peak signal-to-noise ratio in dB over all RGB bytes. Different sizes give 0, which fails any
// useful limit, and identical pictures give 99 instead of a division by zero. A mean squared error
// of 65.025 gives 10 * log10(1000) = 30, the limit the test uses.
double psnr(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    if (x.size() != y.size()) return 0;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        // Rows are fetched one at a time because QImage may pad each row, so the pixels are not
        // always contiguous.
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 3; ++i) {
            const double d = double(p[i]) - double(q[i]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(x.width()) * x.height() * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Lines ffmpeg writes about timestamps while decoding the whole file.
QStringList timestampComplaints(const QString& file) {
    // The null output decodes everything and writes no file. The warning level keeps the log to
    // messages that matter here, and ffmpeg writes them to standard error.
    const auto out = ChildProcess::run(test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("warning"),
                                                            QStringLiteral("-i"), file, QStringLiteral("-f"),
                                                            QStringLiteral("null"), QStringLiteral("-")});
    QStringList complaints;
    for (const QString& line : QString::fromUtf8(out.standardError).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString lower = line.toLower();
        // Matching is done on the lower-case copy, so "DTS" and "dts" both count, and "monoton"
        // covers the different endings of that word. The line is kept in its own spelling for the
        // failure message.
        if (lower.contains(QLatin1String("monoton")) || lower.contains(QLatin1String("dts")) ||
            lower.contains(QLatin1String("pts")) || lower.contains(QLatin1String("timestamp"))) {
            complaints << line;
        }
    }
    return complaints;
}

// Uses the bursts as planned, without padding: the logo is required on these frames. The end is
// exclusive, so a frame exactly at start + duration is not demanded.
bool insideBurst(double t, const WatermarkPlan& plan) {
    for (const WatermarkSegment& burst : plan.segments) {
        if (t >= burst.start && t < burst.start + burst.duration) return true;
    }
    return false;
}

// Uses the padded stretches, widened by 1 ms on both sides against rounding. Frames inside a
// stretch but outside its burst are checked neither for the logo nor against the source, as they
// may or may not carry it.
bool insideStretch(double t, const std::vector<HiddenTimelineSegment>& timeline) {
    for (const HiddenTimelineSegment& stretch : timeline) {
        if (stretch.kind == HiddenTimelineKind::watermark && t >= stretch.start - 0.001 &&
            t < stretch.start + stretch.duration + 0.001) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(WatermarkSegmentRouteTest, PiecesMeetExactly) {
    // In the 10 s case no key frame lies between 0 and 10 s, so the burst at 3.5 s is far from
    // both. In the case with bursts at both ends, 0.1 s less the 0.12 s lead falls below 0, and
    // 13.9 s plus the 0.16 s tail passes 14 s, so the timeline starts and ends with a logo
    // stretch; the 11.5 s between them is over the 10 s limit for merging.
    const std::vector<Case> cases = {
        {"60 fps, key frames every 0.25 s, sound", "60", 60, 15, 6, true, {{2.3, 1.1}}},
        {"29.97 fps, key frames every 2 s, sound", "30000/1001", 30000.0 / 1001, 60, 8, true, {{3.1, 1.1}}},
        {"25 fps, key frames every 10 s, no sound", "25", 25, 250, 12, false, {{3.5, 1.1}}},
        {"25 fps, key frames every 2 s, bursts at both ends, sound", "25", 25, 50, 14, true, {{0.1, 1}, {12.6, 1.3}}},
        {"25 fps upside down, key frames every 0.24 s", "25", 25, 6, 3, true, {{1.1, 1}}, 180},
    };
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    const QString logo = blueLogo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClipSpec spec;
        spec.width = 320;
        spec.height = 180;
        spec.frameRate = QLatin1String(c.frameRate);
        spec.seconds = c.seconds;
        spec.gop = c.gop;
        spec.audio = c.sound;
        spec.rotation = c.rotation;
        const QString source = test::clip(spec);
        ASSERT_FALSE(source.isEmpty());

        const WatermarkSourceInfo info = WatermarkRenderEngine::inspect(source);
        WatermarkSettings settings;
        settings.mode = WatermarkMode::hidden;
        // The centre cell puts the logo over pixel (160, 90) of the 320 x 180 picture, the one
        // sampled below, and it stays there when the picture is turned by 180 degrees.
        settings.appearance.placement = WatermarkPlacement::center;
        WatermarkPlan plan;
        plan.duration = info.duration;
        int zone = 0;
        for (const auto& [start, length] : c.bursts) plan.segments.emplace_back(start, length, zone++);
        // The renderer is given the plan, not this timeline. It is built here to know which frames
        // to compare and where to listen, in normal mode as the false says.
        const auto timeline = WatermarkRenderEngine::buildHiddenTimeline(info.duration, plan, info, false);

        const QString output = test::makeTempFolder() + QStringLiteral("/hidden.mp4");
        const QString cachedLogo = WatermarkLogoCache::cachedWatermarkLogoURL(logo, info, settings);
        QStringList logs;
        const auto log = [&](const QString& line) { logs << line; };
        WatermarkRenderEngine::HiddenSegmentOutput result;
        // A fatal check, since everything after it reads the output. The collected log lines are
        // printed only when it fails.
        ASSERT_NO_THROW(result = WatermarkRenderEngine::renderHiddenSegmentPipeline(source, output, cachedLogo, settings,
                                                                                    info, plan, tools, {}, log, {}))
            << logs.join('\n').toStdString();
        EXPECT_EQ(result.url, output);
        // The validator checks the file against the expectations that the render itself returned.
        EXPECT_NO_THROW(WatermarkOutputValidator::validate(output, tools, log, {}, result.expected))
            << logs.join('\n').toStdString();
        EXPECT_EQ(test::displayRotation(output), test::displayRotation(source));
        const QStringList complaints = timestampComplaints(output);
        EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();

        // The source's frames at the source's times: the logo on every burst frame, the frames
        // outside the logo stretches as the source has them.
        const test::DecodedVideo in = test::decodeVideo(source);
        const test::DecodedVideo out = test::decodeVideo(output);
        // Must hold before the loop, which uses one index for both frame lists.
        ASSERT_EQ(out.frames.size(), in.frames.size());
        // These two counters make sure the loop really tested something: without them, a plan
        // whose bursts hit no frame would pass unnoticed.
        int burstFrames = 0;
        int compared = 0;
        for (std::size_t i = 0; i < out.frames.size(); ++i) {
            // Half a frame of tolerance, for example 0.02 s at 25 fps, so a frame shifted by a
            // whole place fails.
            ASSERT_NEAR(out.times[i], in.times[i], 0.5 / c.rate) << "frame " << i;
            const double t = in.times[i];
            const QColor centre = out.frames[i].pixelColor(160, 90);
            if (insideBurst(t, plan)) {
                ++burstFrames;
                EXPECT_TRUE(isBluish(centre)) << "burst frame " << i << " at " << t;
            } else if (!insideStretch(t, timeline)) {
                ++compared;
                // Frames without the logo may still have been encoded again, when they lie between
                // a key frame and a stretch, so they must be close to the source but need not be
                // identical.
                EXPECT_GT(psnr(out.frames[i], in.frames[i]), 30) << "frame " << i << " at " << t;
            }
        }
        EXPECT_GT(burstFrames, 0);
        EXPECT_GT(compared, 3);

        // The sound is the source's at every time, so in step at every splice.
        if (c.sound) {
            const test::DecodedAudio inSound = test::decodeAudio(source);
            const test::DecodedAudio outSound = test::decodeAudio(output);
            EXPECT_NEAR(outSound.startTime, inSound.startTime, 0.001);
            ASSERT_EQ(outSound.sampleRate, inSound.sampleRate);
            for (const HiddenTimelineSegment& stretch : timeline) {
                for (const double t : {stretch.start, stretch.start + stretch.duration}) {
                    // Turns a time in the video into a sample index, counted from the first sample
                    // of the sound; times before that give index 0.
                    const auto at = static_cast<std::size_t>(std::max(0.0, t - inSound.startTime) * inSound.sampleRate);
                    double largest = 0;
                    // Compares 2400 samples on each side, which is 50 ms at 48 kHz. The index is
                    // unsigned, so the test against 2400 keeps the subtraction from wrapping round
                    // near the start, and the upper bound keeps it inside both recordings.
                    for (std::size_t k = at > 2400 ? at - 2400 : 0;
                         k < std::min({at + 2400, inSound.samples.size(), outSound.samples.size()}); ++k) {
                        largest = std::max(largest, double(std::abs(inSound.samples[k] - outSound.samples[k])));
                    }
                    EXPECT_LT(largest, 0.05) << "sound around " << t << " s";
                }
            }
            // The total length may differ by 30 ms.
            EXPECT_NEAR(double(outSound.samples.size()), double(inSound.samples.size()), inSound.sampleRate * 0.03);
        }
        QFile::remove(output);
    }
}
