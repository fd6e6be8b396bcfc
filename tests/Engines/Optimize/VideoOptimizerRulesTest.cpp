// test-label: unit
// The arithmetic and naming of Smart Optimize, without media: settings values, source and result
// measures, bit-rate targets, the gate, motion and SSIM sampling plans, the retry plan, and the
// engine's reading of ffprobe's report.
#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Tools/ProbeSummary.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::VideoOptimizer;

namespace {

// The defaults describe a plain two-minute h264 file of 500 MB, so a test names only what it
// varies. That size lies far above the default minimum file size, so the gate's "small file"
// answer appears only where a test passes a smaller size itself. Fields not set here, such as the
// audio ones, keep SourceInfo's own defaults.
SourceInfo source(double width, double height, double fps, std::int64_t bitRate, double duration = 120,
                  const char* codec = "h264", std::int64_t fileSize = 500'000'000) {
    SourceInfo info;
    info.size = QSizeF(width, height);
    info.fps = fps;
    info.bitRate = bitRate;
    info.duration = duration;
    info.videoCodecName = QString::fromLatin1(codec);
    info.fileSizeBytes = fileSize;
    return info;
}

// Three doubles stand side by side, so a swapped argument still compiles: the order is cut rate,
// complexity, confidence. The label is stored as given and not derived by classifyMotion, so a
// test may pair any label with any numbers.
MotionProfile motion(double sceneCutRate, double complexity, double confidence, const char* label, double variance = 0) {
    MotionProfile profile;
    profile.sceneCutRate = sceneCutRate;
    profile.complexityScore = complexity;
    profile.confidenceScore = confidence;
    profile.classification = QString::fromLatin1(label);
    profile.sampleVariance = variance;
    return profile;
}

}  // namespace

TEST(VideoOptimizerRulesTest, SettingEnumsRoundTripTheirRawValuesExactly) {
    // The three loops walk the lists the library itself offers, so a new value is covered as soon
    // as it is in its list.
    for (const Mode mode : allModes()) EXPECT_EQ(modeFromRawValue(rawValue(mode)), mode);
    for (const QualityPreset preset : allQualityPresets()) EXPECT_EQ(qualityPresetFromRawValue(rawValue(preset)), preset);
    for (const OutputPolicy policy : allOutputPolicies()) EXPECT_EQ(outputPolicyFromRawValue(rawValue(policy)), policy);
    // The stored text differs from the enumerator's name, so deriving one from the other would
    // break settings already saved as "auto".
    EXPECT_EQ(rawValue(Mode::automatic), QStringLiteral("auto"));
    // Matching is exact: a capital letter, a leading space or an empty text gives no value, not a
    // silent default.
    EXPECT_FALSE(modeFromRawValue(u"Auto"));
    EXPECT_FALSE(qualityPresetFromRawValue(u" fast"));
    EXPECT_FALSE(outputPolicyFromRawValue(u""));
    // A lower cq means higher quality, so the numbers fall as the preset rises.
    EXPECT_EQ(cq(QualityPreset::fast), 24);
    EXPECT_EQ(cq(QualityPreset::balanced), 22);
    EXPECT_EQ(cq(QualityPreset::maximum), 20);
}

TEST(VideoOptimizerRulesTest, SettingsCompareFieldByField) {
    const Settings defaults;
    // The initializer is positional, so this pins the order of the fields as well as their
    // defaults. Two neighbours of the same type could otherwise trade places unnoticed.
    EXPECT_EQ(defaults, (Settings{Mode::automatic, QualityPreset::balanced, OutputPolicy::copy, 30, 6, 0.97, true, true}));
    Settings changed = defaults;
    changed.allowCopyAudio = false;
    EXPECT_NE(defaults, changed);
}

TEST(VideoOptimizerRulesTest, SourceMeasuresNeverDivideByLessThanOne) {
    // 1920 × 1080 is 2,073,600 pixels, equal to the bit rate. The 0.5 fps counts as 1, which gives
    // 1.0; dividing by the real rate would give 2.0.
    EXPECT_DOUBLE_EQ(source(1920, 1080, 0.5, 2'073'600).bitratePerPixelPerFrame(), 1.0);
    EXPECT_DOUBLE_EQ(source(1920, 1080, 30, 2'073'600).bitratePerPixelPerFrame(), 1.0 / 30);
    const SourceInfo empty = source(0, 0, 30, 5000);
    EXPECT_DOUBLE_EQ(empty.pixels(), 0);
    // With no pixels the product 0 × 30 is raised to 1 as a whole, which leaves 5000. Raising only
    // the pixel count would divide by 30 and give about 166.7.
    EXPECT_DOUBLE_EQ(empty.bitratePerPixelPerFrame(), 5000);
    // A negative side gives an area of 0, not −400.
    EXPECT_DOUBLE_EQ(source(-4, 100, 30, 1).pixels(), 0);
}

TEST(VideoOptimizerRulesTest, RouteTitlesByClassification) {
    // "normal" and the empty label share one title, so a profile without a label still has
    // something to show.
    const std::pair<const char*, const char*> cases[] = {
        {"low_motion", "Low motion"},  {"high_motion", "High motion"}, {"screen_recording", "Screen recording"},
        {"animation", "Animation"},    {"noisy", "Noisy"},             {"normal", "Balanced motion"},
        {"", "Balanced motion"},
    };
    for (const auto& [label, title] : cases) EXPECT_EQ(motion(0, 0, 0, label).routeTitle(), QString::fromLatin1(title)) << label;
}

TEST(VideoOptimizerRulesTest, SavedPercentAndCompressionRatioEdges) {
    struct Case {
        std::int64_t original, optimized;
        double saved, ratio;
    };
    // The saving is the share of the original that is gone, never below 0; the ratio is original
    // divided by optimized. An optimized size of 0 gives ratio 0 instead of a division by zero.
    // For an original of −5 the plain formula would claim (−5 − 10) / −5 = 300 % saved, so an
    // original that is not positive counts as no saving.
    const Case cases[] = {
        {100, 40, 60, 2.5},
        {100, 150, 0, 100.0 / 150},  // a larger output saves nothing
        {0, 50, 0, 0},
        {100, 0, 100, 0},
        {-5, 10, 0, -0.5},
    };
    for (const Case& c : cases) {
        Result result;
        result.originalSize = c.original;
        result.optimizedSize = c.optimized;
        EXPECT_DOUBLE_EQ(result.savedPercent(), c.saved) << c.original << " " << c.optimized;
        EXPECT_DOUBLE_EQ(result.compressionRatio(), c.ratio) << c.original << " " << c.optimized;
    }
}

TEST(VideoOptimizerRulesTest, FastPathNames) {
    // A .mov copy becomes .mp4, while the backup keeps the source's full name and is set apart by
    // its folder alone.
    EXPECT_EQ(outputURL(QStringLiteral("/v/My Clip.mov"), OutputPolicy::copy), QStringLiteral("/v/My Clip.optimized.mp4"));
    EXPECT_EQ(outputURL(QStringLiteral("/v/My Clip.mov"), OutputPolicy::backup), QStringLiteral("/v/backup/My Clip.mov"));
    // Without an extension both policies fall back to .mp4, so the result always has one here.
    EXPECT_EQ(outputURL(QStringLiteral("/v/clip"), OutputPolicy::copy), QStringLiteral("/v/clip.optimized.mp4"));
    EXPECT_EQ(outputURL(QStringLiteral("/v/clip"), OutputPolicy::backup), QStringLiteral("/v/backup/clip.mp4"));
    // The copy holds the source's bytes: other containers keep their own extension.
    EXPECT_EQ(outputURL(QStringLiteral("/v/a.b.mkv"), OutputPolicy::copy), QStringLiteral("/v/a.b.optimized.mkv"));
    // An extension that is kept also keeps its case: TS stays TS.
    EXPECT_EQ(outputURL(QStringLiteral("/v/cam.TS"), OutputPolicy::copy), QStringLiteral("/v/cam.optimized.TS"));
    EXPECT_EQ(outputURL(QStringLiteral("/v/old.avi"), OutputPolicy::copy), QStringLiteral("/v/old.optimized.avi"));
    EXPECT_EQ(outputURL(QStringLiteral("/v/web.webm"), OutputPolicy::copy), QStringLiteral("/v/web.optimized.webm"));
    // M4V is recognised whatever its case and, like mov, turns into a lower-case mp4.
    EXPECT_EQ(outputURL(QStringLiteral("/v/phone.M4V"), OutputPolicy::copy), QStringLiteral("/v/phone.optimized.mp4"));
    // Overwriting has no second file to name, so callers must expect an empty result.
    EXPECT_FALSE(outputURL(QStringLiteral("/v/My Clip.mov"), OutputPolicy::overwrite));
}

TEST(VideoOptimizerRulesTest, BitrateFloorBySizeAndRate) {
    // The source's own bit rate is 1 in these calls, which shows that the floor depends only on
    // size and frame rate. Going from 30 to 60 fps doubles 3.3 Mbps to 6.6 Mbps.
    EXPECT_EQ(bitrateFloor(source(1920, 1080, 30, 1)), 3'300'000);
    EXPECT_EQ(bitrateFloor(source(1920, 1080, 60, 1)), 6'600'000);
    EXPECT_EQ(bitrateFloor(source(3840, 2160, 60, 1)), 14'000'000);
    EXPECT_EQ(bitrateFloor(source(640, 360, 25, 1)), 560'000);
    EXPECT_EQ(bitrateFloor(source(1080, 1920, 120, 1)), 6'600'000);  // factor capped at 2, portrait by its longer side
}

TEST(VideoOptimizerRulesTest, TargetBitrateAndCQ) {
    // The third case shows which limit wins: 0.95 × 1 Mbps would cap the target at 0.95 Mbps, but
    // the 720p floor of 1.75 Mbps is applied over it, so a target can exceed the source's rate.
    struct Case {
        SourceInfo source;
        MotionProfile motion;
        double quality;
        std::int64_t target;
        int cq;
    };
    // The estimate and keep share, worked by hand:
    // 1080p h264 8 Mbps, normal motion 0.5/0.9: 0.9615 × 8 × 0.60 × 1.06 = 4.8921 Mbps (keep 0.59 × 8 = 4.72).
    // Same in hevc: 0.9615 × 8 × 0.84 × 1.06 = 6.8490 Mbps (keep 0.85 × 8 = 6.8).
    // Low motion 720p h264 4 Mbps at q 0.95: estimate 0.9725 × 4 × 0.66 × 0.82 × 0.988 = 2.0800, keep
    // (0.48 − 0.06) × 4 = 1.68, floor 1.75 -> 2.0800.
    const Case cases[] = {
        {source(1920, 1080, 30, 8'000'000), motion(0.1, 0.5, 0.9, "normal"), 0.97, 4'892'112, 23},
        {source(1920, 1080, 30, 8'000'000, 120, "hevc"), motion(0.1, 0.5, 0.9, "normal"), 0.97, 6'848'957, 20},
        {source(1280, 720, 30, 1'000'000), motion(0.1, 0.5, 0.9, "normal"), 0.97, 1'750'000, 18},  // floor above the source
        {source(1280, 720, 30, 4'000'000), motion(0.02, 0.3, 0.9, "low_motion"), 0.95, 2'080'005, 23},
        // High motion and a long file push the estimate above the cap: 0.95 × M.
        {source(1920, 1080, 30, 8'000'000, 700, "hevc"), motion(0.3, 0.9, 0.6, "high_motion"), 0.995, 7'600'000, 20},
    };
    for (const Case& c : cases) {
        Settings settings;
        // Only the quality changes; the preset stays balanced, whose base cq is 22. The expected
        // values of 18 to 23 are shifts from there.
        settings.minimumVisualQuality = c.quality;
        const std::int64_t target = targetBitrate(c.source, settings, c.motion);
        // The expected targets are products of rounded decimals worked by hand, so a difference of
        // 2 bit/s is allowed.
        EXPECT_NEAR(static_cast<double>(target), static_cast<double>(c.target), 2.0) << c.source.bitRate;
        // The cq is derived from the target just computed. In these cases it falls as the target
        // nears or passes the source: shares of 0.52 and 0.61 give 23, 0.86 and 0.95 give 20, and
        // 1.75 gives 18.
        EXPECT_EQ(cqValue(target, c.source, settings), c.cq) << c.source.bitRate;
    }
}

TEST(VideoOptimizerRulesTest, TargetsOfUnmeasurableSourcesDoNotCrash) {
    // Width, frame rate and duration are all NaN. NaN compares false with everything, so it can
    // pass through a plain minimum or maximum, and converting it to an integer is undefined in
    // C++.
    SourceInfo odd = source(NAN, 1080, NAN, 8'000'000, NAN);
    const std::int64_t target = targetBitrate(odd, Settings(), MotionProfile::unmeasured());
    // Only the bounds are checked, since no exact figure is meaningful here: a target that is not
    // negative and a cq within 18 to 28, the range an encoder may be given.
    EXPECT_GE(target, 0);
    const int value = cqValue(target, odd, Settings());
    EXPECT_GE(value, 18);
    EXPECT_LE(value, 28);
}

TEST(VideoOptimizerRulesTest, MotionLabelsInOrder) {
    struct Case {
        SourceInfo source;
        double cut, complexity, variance;
        const char* label;
    };
    // Several rows differ in little on purpose. Animation and the first high motion row share 0.2
    // cuts and 8 Mbps, and only frame rate and complexity part them. The two rows at 250,000 bit/s
    // differ in codec alone: so low a rate suggests low motion in h264 but not in av1, which needs
    // fewer bits anyway.
    const Case cases[] = {
        {source(1920, 1080, 30, 20'000'000), 0.05, 0.5, 0, "noisy"},            // bpp 0.0032... raised below
        {source(1920, 1080, 24, 8'000'000), 0.2, 0.4, 0, "animation"},
        {source(1920, 1080, 30, 50'000), 0.01, 0.3, 0.01, "screen_recording"},  // 0.0008 bit per pixel and frame
        {source(1920, 1080, 30, 8'000'000), 0.2, 0.5, 0, "high_motion"},
        {source(1920, 1080, 30, 8'000'000), 0.1, 0.8, 0, "high_motion"},
        {source(1920, 1080, 30, 250'000), 0.05, 0.3, 0, "low_motion"},  // 0.004 bit per pixel and frame
        {source(1920, 1080, 30, 250'000, 120, "av1"), 0.05, 0.3, 0, "normal"},
        {source(1920, 1080, 30, 8'000'000), 0.1, 0.5, 0, "normal"},
    };
    Case noisy = cases[0];
    // 500,000,000 / (2,073,600 × 30) is about 8 bits per pixel and frame. This row is checked by
    // itself with the raised rate, which is why the loop below starts at 1.
    noisy.source.bitRate = 500'000'000;  // well above 0.007 bit per pixel and frame
    EXPECT_EQ(classifyMotion(noisy.cut, noisy.complexity, noisy.variance, noisy.source), QStringLiteral("noisy"));
    for (std::size_t i = 1; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(classifyMotion(c.cut, c.complexity, c.variance, c.source), QString::fromLatin1(c.label)) << i;
    }
}

TEST(VideoOptimizerRulesTest, MotionSamplingPlans) {
    struct Case {
        double duration;
        std::size_t points;
        double segment;
    };
    // Points grow with the duration while segments stay short, so the work stays bounded: 60 s
    // reads 7 × 1.2 = 8.4 s, and two hours read 14 × 1.8 = 25.2 s. For the very short files the
    // segment stops shrinking at 0.5 s, which can be longer than the file itself.
    const Case cases[] = {{20, 5, 2.0}, {2, 5, 0.5}, {0.1, 5, 0.5}, {60, 7, 1.2}, {600, 8, 1.5}, {2000, 11, 1.8}, {7200, 14, 1.8}};
    for (const Case& c : cases) {
        const SamplePlan plan = firstMotionPass(c.duration);
        EXPECT_EQ(plan.points.size(), c.points) << c.duration;
        EXPECT_DOUBLE_EQ(plan.segmentDuration, c.segment) << c.duration;
    }
    // The second pass reads much longer segments than the first, up to 12 s against 1.8 s for a
    // two-hour file.
    EXPECT_DOUBLE_EQ(secondMotionPass(120).segmentDuration, 8);
    EXPECT_DOUBLE_EQ(secondMotionPass(7200).segmentDuration, 12);
    // Segments stay inside the file.
    EXPECT_DOUBLE_EQ(segmentStart(10, 0.9, 1.25), 8.75);
    // The latest start would be 0.1 − 0.25 = −0.15, so the result must be raised to 0 after the
    // limit at the end of the file, not before it.
    EXPECT_DOUBLE_EQ(segmentStart(0.1, 0.9, 0.25), 0);
    // The point marks where the segment begins, not its middle: 50, not 49.
    EXPECT_DOUBLE_EQ(segmentStart(100, 0.5, 2), 50);
}

TEST(VideoOptimizerRulesTest, FirstMotionPassIsKeptOnlyWhenTrustworthy) {
    const SourceInfo fourMinutes = source(1920, 1080, 30, 8'000'000, 240);
    // This is the baseline that is kept. Each call below spoils one thing: confidence, variance,
    // duration, then bit rate. One of them is enough to ask for a second pass.
    EXPECT_TRUE(keepsFirstMotionPass(motion(0.1, 0.5, 0.9, "normal", 0.1), fourMinutes));
    EXPECT_FALSE(keepsFirstMotionPass(motion(0.1, 0.5, 0.6, "normal", 0.1), fourMinutes));
    EXPECT_FALSE(keepsFirstMotionPass(motion(0.1, 0.5, 0.9, "normal", 0.3), fourMinutes));
    EXPECT_FALSE(keepsFirstMotionPass(motion(0.1, 0.5, 0.9, "normal", 0.1), source(1920, 1080, 30, 8'000'000, 7200)));
    EXPECT_FALSE(keepsFirstMotionPass(motion(0.1, 0.5, 0.9, "normal", 0.1), source(1920, 1080, 30, 30'000'000, 240)));

    // Both passes carry the label "normal" and differ in every number, so the checks below can
    // tell a mean, a sum and a pick apart.
    MotionProfile a = motion(0.1, 0.4, 0.9, "normal", 0.05);
    a.sampledFrames = 40;
    MotionProfile b = motion(0.3, 0.6, 0.8, "normal", 0.3);
    b.sampledFrames = 200;
    const MotionProfile combined = combineMotionPasses(a, b, fourMinutes);
    // The cut rate lies halfway between 0.1 and 0.3, although the second pass saw five times as
    // many frames.
    EXPECT_DOUBLE_EQ(combined.sceneCutRate, 0.2);
    EXPECT_EQ(combined.sampledFrames, 240);
    // Complexity leans towards the second pass: a plain mean of 0.4 and 0.6 would be 0.5.
    EXPECT_NEAR(combined.complexityScore, 0.57, 1e-12);
    // The less steady pass sets the variance, so a calm first pass cannot hide it.
    EXPECT_DOUBLE_EQ(combined.sampleVariance, 0.3);
    EXPECT_NEAR(combined.confidenceScore, 0.864, 1e-12);
    // The label is worked out anew from the combined numbers. Neither input was high motion, but
    // 0.2 cuts with a complexity of 0.57 are.
    EXPECT_EQ(combined.classification, QStringLiteral("high_motion"));
}

TEST(VideoOptimizerRulesTest, SceneChangesAreShowinfoFrameLines) {
    // The config line bears the same filter tag as the frame lines, and the progress line also
    // speaks of a frame and a time. Counting by the tag alone would give 3; only the two lines
    // with a frame number and pts_time count.
    const QByteArray log =
        "[Parsed_showinfo_1 @ 0x1] config in time_base: 1/25, frame_rate: 25/1\n"
        "[Parsed_showinfo_1 @ 0x1] n:   0 pts:   1024 pts_time:0.08 duration: 512\n"
        "frame=    2 fps=0.0 q=-0.0 Lsize=N/A time=00:00:01.00\n"
        "[Parsed_showinfo_1 @ 0x1] n:   1 pts:   4096 pts_time:0.32 duration: 512\n";
    EXPECT_EQ(countSceneChanges(log), 2);
    EXPECT_EQ(countSceneChanges(QByteArray()), 0);
}

TEST(VideoOptimizerRulesTest, QualityScoreTerms) {
    // 1080p: 0.73; 30 fps: 0.09; h264: 0.10; 8 Mbps: 0.104; 120 s: 0.01333; q 0.97: 0.0084;
    // less 0.16 × 0.1 + 0.08 × 0.5.
    const double score = qualityScore(source(1920, 1080, 30, 8'000'000), Settings(), motion(0.1, 0.5, 0.9, "normal"));
    // The sum is about 0.9897, just under the cap of 1, so an error in any term still shows. The
    // duration counts as a share of 900 s, and the quality term is 0.12 × (0.97 − 0.90).
    EXPECT_NEAR(score, 0.73 + 0.09 + 0.10 + 0.104 + 0.1 * 120 / 900 + 0.12 * 0.07 - 0.016 - 0.04, 1e-9);
    // Capped at 1 and raised to 0.
    EXPECT_DOUBLE_EQ(qualityScore(source(3840, 2160, 60, 80'000'000, 2000, "hevc"), Settings(), motion(0, 0, 1, "normal")), 1.0);
    Settings careless;
    careless.minimumVisualQuality = 0;
    // Motion alone takes off 0.16 + 0.08 = 0.24 here, while size, rate, duration and the made-up
    // codec add next to nothing, so the sum would fall below 0.
    EXPECT_DOUBLE_EQ(qualityScore(source(100, 100, 0, 1, 0.001, "x"), careless, motion(1, 1, 1, "normal")), 0.0);
    // Upper-case codec names from the in-process reading count like ffprobe's.
    EXPECT_DOUBLE_EQ(qualityScore(source(1920, 1080, 30, 8'000'000, 120, "H264"), Settings(), MotionProfile::unmeasured()),
                     qualityScore(source(1920, 1080, 30, 8'000'000, 120, "h264"), Settings(), MotionProfile::unmeasured()));
}

TEST(VideoOptimizerRulesTest, SmartGateReasonsInOrder) {
    // Most rows come in pairs around one limit. A 20 MiB file is skipped when it saves 5 % and
    // encoded at 30 %; a 5 s clip is skipped at 10 % and encoded at 20 %. The 360p row would save
    // a third but stays under the threshold. The hevc pair at 20 Mbps turns on a threshold of 30
    // or 19, and the h264 pair after it on a score of 0.9 or 0.8.
    struct Case {
        SourceInfo source;
        double score;
        std::int64_t target;
        const char* reason;  // nullptr: encode
        double thresholdMbps = 6;
    };
    // Bits per pixel and frame below 0.003 only occur at extreme frame rates (4K at 1000 fps).
    const Case cases[] = {
        {source(1920, 1080, 30, 8'000'000, 120, "h264", 20 * 1024 * 1024), 0.5, 7'600'000, "small file"},
        {source(1920, 1080, 30, 8'000'000, 120, "h264", 20 * 1024 * 1024), 0.5, 5'600'000, nullptr},  // saves 30 %
        {source(1920, 1080, 30, 8'000'000, 5), 0.5, 7'200'000, "short clip, saving not worth quality risk"},
        {source(1920, 1080, 30, 8'000'000, 5), 0.5, 6'400'000, nullptr},  // saves 20 %
        {source(1920, 1080, 30, 3'000'000), 0.5, 2'000'000, "source bitrate already near quality floor"},
        {source(3840, 2160, 30, 6'500'000), 0.5, 4'000'000, "source bitrate already near quality floor"},
        {source(1920, 1080, 30, 0), 0.5, 3'300'000, "source bitrate already near quality floor"},
        {source(640, 360, 30, 600'000), 0.5, 400'000, "already below smart threshold"},
        {source(1280, 720, 60, 1'750'000 * 2 + 1), 0.5, 1'000'000, nullptr},  // above the floor 3.5 M and 1.75 M
        {source(3840, 2160, 1000, 20'000'000, 120, "hevc"), 0.5, 15'000'000, "already efficient", 30},
        {source(3840, 2160, 1000, 20'000'000, 120, "hevc"), 0.5, 15'000'000, nullptr, 19},
        {source(3840, 2160, 1000, 20'000'000), 0.9, 15'000'000, "bitrate already within smart gate"},
        {source(3840, 2160, 1000, 20'000'000), 0.8, 15'000'000, nullptr},
        {source(1920, 1080, 60, 7'000'000), 0.9, 4'000'000, nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Settings settings;
        settings.bitrateThresholdMbps = c.thresholdMbps;
        const auto reason = smartGateReason(c.source, settings, c.score, c.target);
        if (c.reason) {
            EXPECT_EQ(reason.value_or(QStringLiteral("<encode>")), QString::fromLatin1(c.reason)) << i;
        } else {
            EXPECT_FALSE(reason) << i << " " << reason.value_or(QString()).toStdString();
        }
    }
    // A minimum size of 0 never calls a file small.
    Settings noMinimum;
    noMinimum.minimumSizeMB = 0;
    // The file is 1 byte long and the encode would save just over 1 %, which under the default
    // minimum would be a small file.
    EXPECT_FALSE(smartGateReason(source(1920, 1080, 30, 8'000'000, 120, "h264", 1), noMinimum, 0.5, 7'900'000));
}

TEST(VideoOptimizerRulesTest, AnalysisAndFastPathByMode) {
    const SourceInfo big = source(1920, 1080, 30, 20'000'000);
    Settings settings;
    settings.mode = Mode::disabled;
    SmartAnalysis analysis = analyze(big, settings, MotionProfile::unmeasured());
    // Off still fills in the analysis: cq is the preset's own 22 and the target is the source's
    // rate, so nothing reads as a planned reduction.
    EXPECT_EQ(analysis.route, QStringLiteral("Off"));
    EXPECT_EQ(analysis.cq, 22);
    EXPECT_EQ(analysis.targetBitrate, big.bitRate);
    EXPECT_EQ(fastPathReason(big, settings, analysis), QStringLiteral("disabled by user"));

    settings.mode = Mode::force;
    analysis = analyze(big, settings, MotionProfile::unmeasured());
    EXPECT_EQ(analysis.route, QStringLiteral("Force"));
    // Force sets a reason text although nothing is skipped. Callers must decide by shouldSkip, not
    // by whether a reason is present.
    EXPECT_EQ(analysis.skipReason, QStringLiteral("forced by user"));
    EXPECT_FALSE(analysis.shouldSkip);
    // At 100,000 bit/s this source is far below its floor of 560,000, where automatic mode would
    // not encode; force still does.
    EXPECT_FALSE(fastPathReason(source(640, 360, 25, 100'000), settings, analyze(source(640, 360, 25, 100'000), settings, {})));

    settings.mode = Mode::automatic;
    analysis = analyze(big, settings, MotionProfile::unmeasured());
    EXPECT_EQ(analysis.route, QStringLiteral("Balanced motion"));
    EXPECT_FALSE(fastPathReason(big, settings, analysis));
    // hevc 1080p at 4 Mbps: below 0.88 × 6 Mbps, good enough unless the gate named a reason first.
    SmartAnalysis encodeAnyway;
    // The analysis is filled by hand so that no gate reason comes first. The target is 75 % of the
    // source, which leaves the codec and its rate, 4 against 5.28 Mbps, as the only ground for the
    // answer.
    encodeAnyway.targetBitrate = 3'000'000;
    EXPECT_EQ(fastPathReason(source(1920, 1080, 30, 4'000'000, 120, "hevc"), settings, encodeAnyway),
              QStringLiteral("already good enough"));
    // A target of at least 99 % of the source.
    encodeAnyway.targetBitrate = 19'800'000;
    EXPECT_EQ(fastPathReason(big, settings, encodeAnyway), QStringLiteral("already good enough"));
}

TEST(VideoOptimizerRulesTest, SSIMSamplingAndParsing) {
    SamplePlan plan = ssimPlan(45);
    EXPECT_EQ(plan.points, (std::vector<double>{0.1, 0.45, 0.8}));
    EXPECT_DOUBLE_EQ(plan.segmentDuration, 2);
    EXPECT_DOUBLE_EQ(segmentStart(45, 0.8, 2), 36);
    plan = ssimPlan(600);
    EXPECT_EQ(plan.points.size(), 5u);
    EXPECT_DOUBLE_EQ(plan.segmentDuration, 8);
    // The last window ends at 560 s, well inside the file, so the start is not moved.
    EXPECT_DOUBLE_EQ(segmentStart(600, 0.92, 8), 552);

    // The plain mean would be 0.9667. The result is lower, as 0.9 × mean + 0.1 × lowest would
    // give, so one weak window is not averaged away.
    EXPECT_NEAR(*combineSSIM({0.990, 0.950, 0.960}), 0.965, 1e-12);
    // Without any measured window there is no score, which must not be mistaken for a score of 0.
    EXPECT_FALSE(combineSSIM({}));

    // The last summary in the log wins; the 0.5 before it is passed over, and so are the values
    // per plane.
    EXPECT_EQ(parseSSIM("[Parsed_ssim_4 @ 0x5] SSIM Y:0.98 (16.9) U:0.99 (20.1) V:0.99 (20.0) All:0.5 (3.0)\n"
                        "[Parsed_ssim_4 @ 0x5] SSIM Y:0.98 (16.9) U:0.99 (20.1) V:0.99 (20.0) All:0.981234 (17.26)\n"),
              0.981234);
    EXPECT_EQ(parseSSIM("All:0.97(15.2)\n"), 0.97);
    EXPECT_FALSE(parseSSIM("frame=  60 fps=0.0\n"));
    // Text that is no number gives no value; reading it as 0 would look like a ruined picture.
    EXPECT_FALSE(parseSSIM("All:abc\n"));

    Settings settings;
    settings.minimumVisualQuality = 0.999;
    // The setting is held between 0.94 and 0.99, so neither an extreme wish nor a careless one
    // reaches the comparison unchanged.
    EXPECT_DOUBLE_EQ(minimumSSIM(settings), 0.99);
    settings.minimumVisualQuality = 0.5;
    EXPECT_DOUBLE_EQ(minimumSSIM(settings), 0.94);
}

TEST(VideoOptimizerRulesTest, SSIMWindowsStartWhereLeastIsDecodedInVain) {
    // Times are whole microseconds, so s is one second.
    constexpr std::int64_t s = 1'000'000;
    const std::optional<std::int64_t> unknown;
    struct Case {
        const char* name;
        std::int64_t planned;
        std::int64_t latest;
        std::optional<std::int64_t> sourceKey;
        std::optional<std::int64_t> outputKey;
        std::int64_t expected;
    };
    // One start serves both files, because SSIM compares them frame by frame. The farther key
    // frame decides whether moving is worthwhile: 8 s is 3 s before a plan of 11 s and is
    // accepted, while 10 s is 5 s before a plan of 15 s and is refused, even though the other file
    // has one at 14 s.
    const Case cases[] = {
        {"both files have a key frame there", 15 * s, 50 * s, 14 * s, 14 * s, 14 * s},
        {"already on a key frame", 8 * s, 50 * s, 8 * s, 8 * s, 8 * s},
        {"the later of the two key frames", 11 * s, 50 * s, 10 * s, 8 * s, 10 * s},
        {"one file does not tell", 15 * s + 300'000, 50 * s, 14 * s, unknown, 15 * s + 300'000},
        {"a key frame out of reach", 15 * s, 50 * s, 10 * s, 14 * s, 15 * s},
        {"a key frame shown after the planned start", 15 * s, 50 * s, 15 * s + 66'667, 14 * s, 15 * s},
        {"kept inside the file", 60 * s, 48 * s, 48 * s, 46 * s, 48 * s},
        {"not before the start", -s, 50 * s, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alignedWindowStart(c.planned, c.latest, c.sourceKey, c.outputKey), c.expected);
    }
}

TEST(VideoOptimizerRulesTest, RetryPlans) {
    std::optional<RetryPlan> plan = planRetry(1, 0.93, 4'000'000, 22, 8'000'000);
    // ASSERT ends the test here when there is no plan; going on would dereference an empty
    // optional.
    ASSERT_TRUE(plan);
    // 4 Mbps × 1.22. The score of 0.93 gets this milder step, while 0.85 below gets × 1.55 and a
    // larger drop in cq.
    EXPECT_EQ(plan->targetBitrate, 4'880'000);
    EXPECT_EQ(plan->cq, 20);
    EXPECT_EQ(mbpsText(static_cast<double>(plan->targetBitrate)), QStringLiteral("4.9 Mbps"));

    plan = planRetry(2, 0.85, 4'880'000, 15, 8'000'000);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->targetBitrate, 7'564'000);  // × 1.55
    EXPECT_EQ(plan->cq, 14);                    // not 11

    EXPECT_FALSE(planRetry(1, 0.95, 7'800'000, 22, 8'000'000));  // capped at the source: saves under 2 %
    // With a source rate of 0 there is nothing to cap against or to save, so no retry is planned.
    EXPECT_FALSE(planRetry(1, 0.95, 4'000'000, 22, 0));
}

TEST(VideoOptimizerRulesTest, ProbeReportReading) {
    // ffprobe writes rates, times and sizes as JSON strings, so "N/A" is a valid string without a
    // usable number and affects its own field only. The second video stream is tiny, so reading
    // the wrong one would show in the size.
    const QByteArray json = R"({
      "streams": [
        {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080, "bit_rate": "N/A",
         "avg_frame_rate": "30000/1001", "start_time": "0.040", "pix_fmt": "yuv420p",
         "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]},
        {"codec_type": "video", "codec_name": "mjpeg", "width": 10, "height": 10},
        {"codec_type": "audio", "codec_name": "aac", "bit_rate": "128000", "start_time": "N/A",
         "channels": 2, "sample_rate": "48000"}
      ],
      "format": {"duration": "10.0", "bit_rate": "9000000", "size": "not a number"}
    })";
    const ProbeFacts facts(ProbeResult::decode(json));
    const SourceInfo info = sourceInfo(facts);
    EXPECT_EQ(info.size, QSizeF(1920, 1080));  // the stored size, not turned
    EXPECT_NEAR(info.fps, 29.97, 0.001);
    EXPECT_EQ(info.videoBitRate, std::nullopt);
    EXPECT_EQ(info.bitRate, 9'000'000);  // the format's rate when the stream has none
    // An unreadable size becomes 1 byte, not 0, and the fallback rate below is built on it: 8 bits
    // / 10 s = 0.8, rounded to 1.
    EXPECT_EQ(info.fileSizeBytes, 1);
    EXPECT_EQ(facts.fallbackBitRate, 1);  // 8 bits over 10 s, rounded
    EXPECT_EQ(info.rotation, 90);         // the matrix's −90 is the old tag's 90
    EXPECT_EQ(info.audioBitRate, 128'000);
    EXPECT_EQ(info.audioSampleRate, 48'000);
    EXPECT_DOUBLE_EQ(facts.videoStart, 0.04);
    // A start time of "N/A" counts as the beginning of the file.
    EXPECT_DOUBLE_EQ(facts.audioStart, 0);
    EXPECT_TRUE(info.hasAudio);

    // This report has no format block, so nothing can stand in for the missing stream values.
    const ProbeFacts bare(ProbeResult::decode(R"({"streams": [{"codec_type": "video", "avg_frame_rate": "0/0",
        "tags": {"rotate": "-90"}}]})"));
    const SourceInfo bareInfo = sourceInfo(bare);
    // "0/0" has no rate and ends up as 0; bitratePerPixelPerFrame later counts that as 1.
    EXPECT_DOUBLE_EQ(bareInfo.fps, 0);
    // The duration is small but not 0, so it can still be divided by.
    EXPECT_DOUBLE_EQ(bareInfo.duration, 0.001);
    EXPECT_EQ(bareInfo.bitRate, 1);
    EXPECT_EQ(bareInfo.rotation, -90);  // the tag wins over any matrix
    EXPECT_FALSE(bareInfo.hasAudio);

    // A field of the wrong JSON type fails the whole report; a missing stream list too.
    EXPECT_THROW(ProbeResult::decode(R"({"streams": [{"codec_type": "video", "width": "1920"}]})"), ProbeDecodingError);
    // The empty format block is accepted as such; it is the absent stream list that throws.
    EXPECT_THROW(ProbeResult::decode(R"({"format": {}})"), ProbeDecodingError);
}

TEST(VideoOptimizerRulesTest, FrameRateTexts) {
    // A zero denominator or a negative rate gives no value instead of infinity or a rate below 0.
    // "/25" has only one part that is not empty and is read like a plain 25.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"25", 25.0}, {"30000/1001", 30000.0 / 1001}, {"0/0", std::nullopt}, {"30/0", std::nullopt},
        {"", std::nullopt}, {"N/A", std::nullopt}, {"-25", std::nullopt}, {"/25", 25.0},
    };
    for (const auto& [text, rate] : cases) EXPECT_EQ(parseFrameRate(QString::fromLatin1(text)), rate) << text;
}
