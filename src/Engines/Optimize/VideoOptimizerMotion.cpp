// Motion analysis (ffmpeg's scene-change filter over sampled segments) and the bit-rate
// arithmetic built on it: the floor of a picture size, the smart target and its cq.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/MediaAsset.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::VideoOptimizer {

namespace {

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// The expected frames of a segment: S × max(fps, 1), truncated, at least 1.
std::int64_t expectedFrames(double segment, double fps) {
    // For example 2 s at 29.97 frames a second is 59.94, which counts as 59 frames. A rate below
    // 1, such as 0 for an unknown one, counts as 1.
    const double frames = segment * std::max(fps, 1.0);
    // The result divides the scene changes in inspectMotionSamples, so it must never be 0.
    if (!std::isfinite(frames) || frames < 1) return 1;
    // The cap keeps the conversion within the 64-bit range.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(frames, 1e15)));
}

// The Mbps level above which a first pass is not trusted, by the longer side.
double firstPassMbpsLevel(double longerSide) {
    // The bounds are strict: a side of exactly 1000 already belongs to the next level, and 1920
    // gets 21.6.
    if (longerSide < 1000) return 3.6;
    if (longerSide < 1700) return 9.0;
    if (longerSide < 3000) return 21.6;
    return 36.0;
}

}  // namespace

SamplePlan firstMotionPass(double d) {
    // An eighth of the duration, within limits: 10 s gives segments of 1.25 s, anything under 4 s
    // gives 0.5 s and anything from 16 s gives 2 s.
    if (d < 30) return {{0.05, 0.2, 0.4, 0.65, 0.9}, std::clamp(d * 0.125, 0.5, 2.0)};
    // From here on the segment length is fixed per bracket and the number of points grows with the
    // duration, from 7 to 14, so a long file is still read for only about 25 s in all.
    if (d < 300) return {{0.05, 0.15, 0.3, 0.5, 0.7, 0.85, 0.95}, 1.2};
    if (d < 1200) return {{0.04, 0.12, 0.22, 0.35, 0.5, 0.65, 0.8, 0.92}, 1.5};
    if (d < 3600) return {{0.03, 0.09, 0.16, 0.25, 0.34, 0.45, 0.56, 0.67, 0.78, 0.88, 0.96}, 1.8};
    return {{0.02, 0.07, 0.12, 0.18, 0.25, 0.32, 0.4, 0.48, 0.56, 0.64, 0.72, 0.8, 0.88, 0.95}, 1.8};
}

// Fewer but longer segments than the first pass: 8 s up to about 533 s of duration, 9 s at 600 s
// and 12 s from 800 s. A file shorter than the segment is handled by inspectMotionSamples, which
// cuts the segment to the duration; its four samples then all start at 0.
SamplePlan secondMotionPass(double d) { return {{0.1, 0.35, 0.65, 0.9}, std::clamp(d * 0.015, 8.0, 12.0)}; }

double segmentStart(double duration, double point, double length) {
    double start = duration * point;
    // A late point moves back so that the whole segment fits: with 10 s, point 0.95 and a length
    // of 1.2 s, the start is 8.8 s instead of 9.5 s.
    if (start > duration - length) start = duration - length;
    // A segment longer than the file gives a negative start here, which becomes 0, as does a
    // duration that is not a finite number.
    if (start < 0 || !std::isfinite(start)) start = 0;
    return start;
}

int countSceneChanges(const QByteArray& standardError) {
    int changes = 0;
    const QString text = QString::fromUtf8(standardError);
    for (QStringView line : QStringView(text).split(u'\n')) {
        // The select filter passes only frames over the scene threshold on to showinfo, so each
        // frame line is one change. Both words are needed, because showinfo also writes
        // configuration lines without a pts_time.
        if (line.contains(u"showinfo") && line.contains(u"pts_time:")) ++changes;
    }
    return changes;
}

bool keepsFirstMotionPass(const MotionProfile& first, const SourceInfo& source) {
    const double mbps = static_cast<double>(source.bitRate) / 1'000'000.0;
    // All of these must hold: one doubtful sign is enough for a second pass. A 1920-wide file at
    // 25 Mbps gets one however steady its samples are, since its level is 21.6.
    return first.confidenceScore >= 0.66 && source.duration <= 600 && first.sampleVariance <= 0.22 &&
           mbps <= firstPassMbpsLevel(source.longerSide());
}

MotionProfile combineMotionPasses(const MotionProfile& a, const MotionProfile& b, const SourceInfo& source) {
    MotionProfile combined;
    // A plain mean of the two passes, not weighted by the frames each one sampled.
    combined.sceneCutRate = (a.sceneCutRate + b.sceneCutRate) / 2;
    combined.sampledFrames = a.sampledFrames + b.sampledFrames;
    // The busier pass decides, with the second one discounted by 5 %: 0.5 and 0.6 give max(0.5,
    // 0.57) = 0.57.
    const double complexity = std::max(a.complexityScore, 0.95 * b.complexityScore);
    combined.complexityScore = std::min(complexity, 1.0);
    combined.sampleVariance = std::max(a.sampleVariance, b.sampleVariance);
    // The better confidence counts, less up to 0.12 for uneven samples: 0.97 with a variance of
    // 0.1 gives 0.958.
    const double confidence = std::max(a.confidenceScore, b.confidenceScore) - std::min(0.12 * combined.sampleVariance, 0.12);
    combined.confidenceScore = std::max(std::min(confidence, 0.98), 0.35);
    // The label is worked out again from the combined numbers, so it can differ from the labels of
    // both passes.
    combined.classification = classifyMotion(combined.sceneCutRate, complexity, combined.sampleVariance, source);
    return combined;
}

// Runs ffmpeg once per point, one after the other, and turns the counted scene changes into a
// profile. The bit rate, frame rate and size come from `source`, so only the cut rate and its
// variance depend on the samples.
MotionProfile inspectMotionSamples(const QString& input, const SourceInfo& source, const std::vector<double>& points,
                                   double segmentDuration) {
    const QString ffmpeg = ffmpegBinaryPath();
    const QString path = QFileInfo(input).absoluteFilePath();
    const double duration = std::max(source.duration, 0.001);
    // The segment is at least 0.25 s and otherwise no longer than the file, so even a source with
    // a duration of 0 yields a valid "-t".
    const double segment = std::min(std::max(segmentDuration, 0.25), std::max(duration, 0.25));

    // Behind a cover track the samples name the picture (ffmpeg's own choice may take the cover).
    QStringList pictureMap;
    try {
        if (const PictureStream picture = MediaAsset(path).pictureStream(); !picture.firstVideo) {
            pictureMap << QStringLiteral("-map") << picture.specifier(0);
        }
    } catch (const CancellationError&) {
        // A cancellation goes on to the caller; the handler below would otherwise be the place
        // where failures end quietly.
        throw;
    } catch (const std::exception&) {
        // Not readable here: the samples' own runs count no scene changes.
    }

    std::int64_t totalChanges = 0;
    std::int64_t totalExpected = 0;
    std::vector<double> rates;
    for (const double point : points) {
        // "-ss" and "-t" stand before "-i", so they apply to the input: ffmpeg seeks to the
        // segment and reads no more than its length. The "info" log level is needed because
        // showinfo reports at that level.
        const double start = segmentStart(duration, point, segment);
        // The exit status does not matter: a failing sample counts no scene changes. Two decoder
        // threads: a short segment gains nothing from wide frame threading, which only costs
        // thread start-up and pre-roll (the decoded frames are the same).
        const ChildProcess::Output output = ChildProcess::run(
            ffmpeg, QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("info"),
                     QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-ss"),
                     Numbers::fixed(start, 2), QStringLiteral("-t"), Numbers::fixed(segment, 2), QStringLiteral("-i"), path} +
                pictureMap +
                QStringList{QStringLiteral("-an"), QStringLiteral("-vf"), QStringLiteral("select='gt(scene,0.35)',showinfo"),
                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
        const int changes = countSceneChanges(output.standardError);
        // Taken from the frame rate, not from what ffmpeg decoded, so a failed sample still adds
        // its frames and pulls the overall rate down.
        const std::int64_t expected = expectedFrames(segment, source.fps);
        totalChanges += changes;
        totalExpected += expected;
        rates.push_back(std::min(static_cast<double>(changes) / static_cast<double>(expected), 1.0));
    }

    MotionProfile profile;
    // Without any points the total is 0, and 1 keeps the division valid.
    const std::int64_t frames = std::max<std::int64_t>(totalExpected, 1);
    profile.sceneCutRate = std::min(static_cast<double>(totalChanges) / static_cast<double>(frames), 1.0);
    profile.sampledFrames = frames;

    double variance = 0;
    // The spread of the cut rates between samples; a single sample has none. Rates of 0 and 0.1
    // have a mean of 0.05 and a variance of 0.0025.
    if (rates.size() >= 2) {
        double mean = 0;
        for (const double rate : rates) mean += rate;
        mean /= static_cast<double>(rates.size());
        for (const double rate : rates) variance += (rate - mean) * (rate - mean);
        variance = std::min(variance / static_cast<double>(rates.size()), 1.0);
    }
    profile.sampleVariance = variance;

    // Steady samples start at 0.92 and gain 0.01 per point: five give 0.97, while seven would give
    // 0.99 and are held at 0.98.
    const double confidence = 0.92 - std::min(0.65 * variance, 0.32) + std::min(0.01 * static_cast<double>(points.size()), 0.08);
    profile.confidenceScore = std::max(std::min(confidence, 0.98), 0.35);

    const double bpp = source.bitratePerPixelPerFrame();
    const double pixels = source.pixels();
    // The five weights add up to 1, and each term is limited to its weight. The frame rate term is
    // full at 60 and the size term at 8,294,400 pixels.
    double complexity = 0.42 * profile.sceneCutRate;
    complexity += 0.26 * clamp01(bpp / 0.006);
    complexity += 0.14 * clamp01(source.fps / 60);
    complexity += pixels > 0 ? 0.08 * std::min(pixels / 8'294'400.0, 1.0) : 0;
    complexity += 0.1 * variance;
    // This is the test by which classifyMotion says "noisy", so the two places must change
    // together. The bonus can lift the sum above 1, hence the clamp after it.
    complexity += profile.sceneCutRate < 0.08 && bpp > 0.007 ? 0.16 : 0;
    profile.complexityScore = clamp01(complexity);

    profile.classification = classifyMotion(profile.sceneCutRate, profile.complexityScore, variance, source);
    return profile;
}

MotionProfile inspectMotion(const QString& input, const SourceInfo& source) {
    const SamplePlan firstPlan = firstMotionPass(source.duration);
    const MotionProfile first = inspectMotionSamples(input, source, firstPlan.points, firstPlan.segmentDuration);
    // The second pass costs four more ffmpeg runs, so it happens only when the first is in doubt.
    if (keepsFirstMotionPass(first, source)) return first;
    const SamplePlan secondPlan = secondMotionPass(source.duration);
    const MotionProfile second = inspectMotionSamples(input, source, secondPlan.points, secondPlan.segmentDuration);
    return combineMotionPasses(first, second, source);
}

// The first match wins, so the order is part of the result: at 24 frames a second a cut rate of
// 0.2 with complexity 0.4 is "animation", although it also meets the "high_motion" test.
// targetBitrate and MotionProfile::routeTitle compare these exact strings.
QString classifyMotion(double c, double x, double v, const SourceInfo& source) {
    const double b = source.bitratePerPixelPerFrame();
    const double r = source.fps;
    if (b > 0.007 && c < 0.08) return QStringLiteral("noisy");
    if (r <= 24 && c > 0.12 && x < 0.5) return QStringLiteral("animation");
    if (b < 0.0016 && c < 0.04 && v < 0.08) return QStringLiteral("screen_recording");
    if (c >= 0.18 || x >= 0.72) return QStringLiteral("high_motion");
    const bool av1 = source.videoCodecName && source.videoCodecName->toLower() == u"av1";
    // A calm AV1 source ends as "normal", which spares it the 0.82 factor of "low_motion" in
    // targetBitrate.
    if (c <= 0.06 && x <= 0.34 && !av1) return QStringLiteral("low_motion");
    return QStringLiteral("normal");
}

std::int64_t bitrateFloor(const SourceInfo& source) {
    const double longer = source.longerSide();
    const double base = longer < 700    ? 560'000
                        : longer < 1000 ? 980'000
                        : longer < 1700 ? 1'750'000
                        : longer < 3000 ? 3'300'000
                                        : 7'000'000;
    // Only rates above 30 raise the floor, and at most twofold: a 1920-wide file needs 3.3 Mbps at
    // 30 frames a second, and 6.6 Mbps at 60 as well as at 120.
    const double factor = source.fps > 30 ? std::min(source.fps / 30, 2.0) : 1.0;
    return roundToInt64(base * factor);
}

// Works in Mbps and takes the largest of three proposals: an estimate from the factors, a share of
// the source's rate that must be kept, and the floor of the picture size.
std::int64_t targetBitrate(const SourceInfo& source, const Settings& settings, const MotionProfile& motion) {
    const double mbps = static_cast<double>(source.bitRate) / 1'000'000.0;
    const double q = settings.minimumVisualQuality;
    const bool efficient = source.hasEfficientCodec();
    const double longer = source.longerSide();

    // HEVC and AV1 sources keep more of their rate than others, and larger pictures keep less than
    // small ones.
    const double sizeFactor = longer < 1000   ? (efficient ? 0.92 : 0.72)
                              : longer < 1700 ? (efficient ? 0.88 : 0.66)
                              : longer < 3000 ? (efficient ? 0.84 : 0.60)
                                              : (efficient ? 0.82 : 0.56);
    const double qualityFactor = q > 0.99 ? 0.9505 : 1 - 0.55 * (std::max(q, 0.9) - 0.9);
    const QString& label = motion.classification;
    const double motionFactor = (label == u"low_motion" || label == u"screen_recording") ? 0.82
                                : (label == u"high_motion" || label == u"noisy")       ? 1.22
                                : label == u"animation"                                 ? 0.92
                                                                                        : 1.0;
    const double complexityFactor = 0.88 + 0.36 * motion.complexityScore;
    // The less certain the motion analysis is, the more bits are allowed.
    const double confidenceFactor = motion.confidenceScore < 0.7 ? 1.18 : motion.confidenceScore < 0.82 ? 1.1 : 1.0;
    const double durationFactor = source.duration > 600 ? 1.04 : 1.0;
    const double estimate =
        durationFactor * qualityFactor * mbps * sizeFactor * motionFactor * complexityFactor * confidenceFactor;

    // Maps a minimum quality of 0.95 to 0.99 onto 0 to 1. At 0.97 the position is 0.5, which keeps
    // 0.59 of an H.264 source's rate and 0.85 of an HEVC one's.
    const double position = q <= 0.99 ? (std::max(q, 0.95) - 0.95) / 0.04 : 1.0;
    double keepShare = efficient ? 0.78 + 0.14 * position : 0.48 + 0.22 * position;
    // Busy pictures keep more and calm ones less; the limits below still hold, so an HEVC share of
    // 0.92 gains nothing here.
    if (motion.sceneCutRate >= 0.18 || motion.complexityScore >= 0.72) {
        keepShare += 0.1;
    } else if (motion.complexityScore <= 0.34 && motion.sceneCutRate <= 0.06) {
        keepShare -= 0.06;
    }
    keepShare = std::max(std::min(keepShare, 0.92), 0.4);

    const std::int64_t floor = bitrateFloor(source);
    double target = std::max({estimate, mbps * keepShare, static_cast<double>(floor) / 1'000'000.0});
    target = std::min(target, 0.95 * mbps);
    // The floor is applied again because the 95 % cap may have gone below it. For a 1920-wide
    // source of 3 Mbps at 30 frames a second the cap gives 2.85, and the result is 3.3 Mbps, above
    // the source's own rate.
    return std::max(roundToInt64(target * 1'000'000.0), floor);
}

int cqValue(std::int64_t target, const SourceInfo& source, const Settings& settings) {
    // Both rates are at least 0.1 Mbps, so a source without a known bit rate does not divide by
    // zero.
    const double t = std::max(static_cast<double>(target) / 1'000'000.0, 0.1);
    const double m = std::max(static_cast<double>(source.bitRate) / 1'000'000.0, 0.1);
    const double q = std::clamp(settings.minimumVisualQuality, 0.9, 0.99);
    // The larger the share of the source's rate, the lower the cq: with q at 0.9, half the rate
    // gives 28 - 5 = 23, and twice the rate gives 8, which the limit turns into 18.
    const double value = 28 - 10 * (t / m) * (1 - 1.5 * (q - 0.9));
    return static_cast<int>(std::clamp<std::int64_t>(roundToInt64(value), 18, 28));
}

std::int64_t roundToInt64(double value) {
    // Tested first, because not-a-number fails both comparisons below and would reach the
    // conversion.
    if (std::isnan(value)) return 0;
    // Slightly below the largest 64-bit value; converting a double outside the range is undefined,
    // so larger values and infinities become the end of the range.
    constexpr double limit = 9.2e18;
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::round(value));
}

}  // namespace kivo::VideoOptimizer
