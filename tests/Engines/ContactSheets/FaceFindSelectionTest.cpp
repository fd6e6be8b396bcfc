// test-label: unit
#include "Engines/ContactSheets/FaceFindSelection.h"

#include "Engines/ContactSheets/FaceFindExporter.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::FaceFindExporter;

namespace {

// A neutral candidate: luma, texture and centre at values whose terms are easy to read.
RankedFrame candidate(double seconds, double score, std::optional<QRectF> face = std::nullopt, int faces = 0) {
    RankedFrame f;
    f.time = MediaTime::fromSeconds(seconds, 600);
    f.score = score;
    f.primaryFaceRect = face;
    f.faceCount = faces ? faces : (face ? 1 : 0);
    f.luma = 0.58;
    f.texture = 0.06;
    f.center = 0.14;
    return f;
}

std::vector<double> times(const std::vector<RankedFrame>& frames) {
    std::vector<double> t;
    for (const auto& f : frames) t.push_back(f.time.seconds());
    return t;
}

}  // namespace

TEST(FaceFindSelectionTest, ValueTermsCrowdingAndFaceRepetition) {
    EXPECT_EQ(selectionGaps(100).nearGap, 3);
    EXPECT_EQ(selectionGaps(100).softGap, 7.5);
    EXPECT_EQ(selectionGaps(100).generalPoolGap, 6);
    EXPECT_EQ(selectionGaps(20).nearGap, 1.5);
    EXPECT_EQ(selectionGaps(20).softGap, 4);
    EXPECT_EQ(selectionGaps(20).generalPoolGap, 3.5);

    // Alone at p = 0.5: score + position 5.092 + brightness 2.5 (texture and centre add 0).
    const RankedFrame middle = candidate(50, 10);
    EXPECT_NEAR(selectionValue(middle, {}, {}, 100), 10 + 5.092 + 2.5, 1e-3);
    const double alone = selectionValue(middle, {}, {}, 100);
    EXPECT_NEAR(selectionValue(candidate(16, 10), {}, {}, 100) - alone, 3.715 - 5.092, 1e-3);
    EXPECT_NEAR(selectionValue(candidate(0, 10), {}, {}, 100) - alone, 2.683 - 5.092, 1e-3);

    // Crowding at d = 100: 5 s away loses 14, 2 s away 100, 8 s away nothing; summed.
    EXPECT_NEAR(alone - selectionValue(middle, {55}, {}, 100), 14, 1e-9);
    EXPECT_NEAR(alone - selectionValue(middle, {52}, {}, 100), 100, 1e-9);
    EXPECT_NEAR(alone - selectionValue(middle, {58}, {}, 100), 0, 1e-9);
    EXPECT_NEAR(alone - selectionValue(middle, {55, 45, 52}, {}, 100), 128, 1e-9);

    // Brightness and several faces.
    RankedFrame dim = middle;
    dim.luma = 0.3;
    EXPECT_NEAR(alone - selectionValue(dim, {}, {}, 100), 2.5 - 0.54, 1e-9);
    EXPECT_NEAR(selectionValue(candidate(50, 10, QRectF(0, 0, 10, 10), 3), {}, {}, 100) - alone, 9, 1e-9);
    EXPECT_NEAR(selectionValue(candidate(50, 10, QRectF(0, 0, 10, 10), 9), {}, {}, 100) - alone, 18, 1e-9);

    // Face repetition: the same box loses 36; a bigger box far to the side only its size term.
    const QRectF box(100, 100, 200, 200);
    const RankedFrame withFace = candidate(50, 10, box);
    EXPECT_NEAR(alone - selectionValue(withFace, {}, {box}, 100), 36, 1e-9);
    EXPECT_NEAR(alone - selectionValue(withFace, {}, {QRectF(400, 100, 220, 220)}, 100), 0.7, 1e-9);
    EXPECT_NEAR(alone - selectionValue(middle, {}, {box}, 100), 0, 1e-9) << "no face box, no repetition";

    // Texture and centre bands.
    RankedFrame flat = middle;
    flat.texture = 0;
    flat.center = 0.05;
    EXPECT_NEAR(alone - selectionValue(flat, {}, {}, 100), 18 + 14, 1e-9);
}

TEST(FaceFindSelectionTest, PicksSpreadFramesInTimeOrderAndTopsUpFromThePlainPool) {
    // Twenty candidates for four cells: four picked, in time order, the pool never sampled.
    std::vector<RankedFrame> many;
    for (int i = 0; i < 20; ++i) many.push_back(candidate(5 + i * 4.5, 20 + (i % 7)));
    bool sampled = false;
    const auto four = selectDiverseFrames(many, 4, 100, [&] {
        sampled = true;
        return std::vector<RankedFrame>{};
    });
    ASSERT_EQ(four.size(), 4u);
    EXPECT_FALSE(sampled);
    const auto t = times(four);
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 3) << "no two picks inside the near gap";

    // Two close candidates of high score lose to a spread pick: after taking 50 s, 51 s costs 100.
    const auto spread = selectDiverseFrames({candidate(50, 30), candidate(51, 29), candidate(80, 5)}, 2, 100, {});
    EXPECT_EQ(times(spread), (std::vector<double>{50, 80}));

    // Too few candidates: every candidate, then plain frames at least 6 s (d = 100) from them,
    // best first; plain frames close to each other may both come in.
    const std::vector<RankedFrame> plain{candidate(52, 50), candidate(70, 40), candidate(71, 39), candidate(20, 1)};
    const auto topped = selectDiverseFrames({candidate(50, 10)}, 3, 100, [&] { return plain; });
    EXPECT_EQ(times(topped), (std::vector<double>{50, 70, 71}));
    const auto short_ = selectDiverseFrames({candidate(50, 10)}, 9, 100, [&] { return plain; });
    EXPECT_EQ(times(short_), (std::vector<double>{20, 50, 70, 71})) << "fewer than the target come back";

    // Nothing to choose from: nothing, and no plain pool is sampled.
    EXPECT_TRUE(selectDiverseFrames({}, 9, 100, [&] {
                    sampled = true;
                    return plain;
                }).empty());
    EXPECT_FALSE(sampled);
}

TEST(FaceFindSelectionTest, PassSampleCountsFollowTheDuration) {
    struct Case {
        double d;
        int primary, dense, strict;
    };
    for (const Case& c : {Case{30, 28, 16, 34}, Case{100, 28, 24, 34}, Case{120, 28, 28, 34}, Case{120.5, 24, 28, 30},
                          Case{200, 24, 28, 30}, Case{300, 24, 28, 30}, Case{900, 20, 28, 26}, Case{901, 16, 28, 22},
                          Case{0.1, 28, 16, 34}}) {
        EXPECT_EQ(sampleCount(Pass::primary, c.d), c.primary) << c.d;
        EXPECT_EQ(sampleCount(Pass::dense, c.d), c.dense) << c.d;
        EXPECT_EQ(sampleCount(Pass::strict, c.d), c.strict) << c.d;
        EXPECT_EQ(sampleCount(Pass::plain, c.d), 9);
    }
}
