// test-label: unit
#include "Engines/ContactSheets/FaceFindScoring.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::FaceFindExporter;

namespace {

constexpr int kSide = 1000;

// A face given in pixels (top-left origin) of a 1000x1000 picture, as the detector reports it.
FaceObservation face(double x, double y, double w, double h, float confidence = 0.9f) {
    FaceObservation o;
    o.boundingBox = QRectF(x / kSide, 1 - (y + h) / kSide, w / kSide, h / kSide);
    o.confidence = confidence;
    return o;
}

FaceLandmarkRegion square(double x, double y, double side, int points = 4) {
    FaceLandmarkRegion r;
    if (points >= 1) r.normalizedPoints.emplace_back(x, y);
    if (points >= 2) r.normalizedPoints.emplace_back(x + side, y);
    if (points >= 3) r.normalizedPoints.emplace_back(x + side, y + side);
    if (points >= 4) r.normalizedPoints.emplace_back(x, y + side);
    return r;
}

FaceLandmarksObservation landmarksAt(const FaceObservation& o) {
    FaceLandmarks l;
    l.leftEye = square(0.2, 0.6, 0.1);
    l.rightEye = square(0.6, 0.6, 0.1);
    l.nose = square(0.45, 0.4, 0.1);
    l.outerLips = square(0.35, 0.2, 0.3);
    l.faceContour = square(0.0, 0.0, 1.0);
    return {o.boundingBox, l};
}

FrameMeasures measures(double texture = 0.2, double center = 0.3, double subject = 0.5) {
    return {0.5, 0.01, texture, center, subject};
}

}  // namespace

TEST(FaceFindScoringTest, FilterKeepsFacesExactlyAtItsBoundaries) {
    const QSize size(kSide, kSide);
    struct Case {
        const char* what;
        FaceObservation observation;
        bool kept;
    };
    const Case cases[] = {
        {"width 88", face(456, 456, 88, 88), true},
        {"width 87.9", face(456, 456, 87.9, 88), false},
        // area ratio 0.0065 exactly: 100 x 65 pixels (aspect 1.538)
        {"area 0.0065", face(450, 467, 100, 65), true},
        {"area below 0.0065", face(450, 467, 100, 64.9), false},
        {"confidence 0.66", face(400, 400, 200, 200, 0.66f), true},
        {"confidence 0.659", face(400, 400, 200, 200, 0.659f), false},
        {"aspect 0.58", face(440, 400, 116, 200), true},
        {"aspect 0.579", face(440, 400, 115.8, 200), false},
        {"aspect 1.65", face(400, 440, 165, 100), true},
        {"aspect 1.66", face(400, 440, 166, 100), false},
        // Off centre along x only: distance = 2 |midX / W - 0.5| / sqrt 2.
        {"centring just inside 0.78", face(500 + 0.779999 * std::sqrt(2.0) / 2 * 1000 - 50, 450, 100, 100), true},
        {"centring just past 0.78", face(500 + 0.780001 * std::sqrt(2.0) / 2 * 1000 - 50, 450, 100, 100), false},
    };
    for (const Case& c : cases) {
        FaceDetection detection;
        detection.faces.push_back(c.observation);
        EXPECT_EQ(keptFaces(detection, size).size(), c.kept ? 1u : 0u) << c.what;
    }
}

TEST(FaceFindScoringTest, FaceMeasuresAndTheFrameBandsAddUp) {
    const QSize size(kSide, kSide);
    FaceDetection detection;
    detection.faces.push_back(face(400, 400, 200, 200));  // centred, area 0.04
    // No landmarks: the three landmark measures are 0 but the face is kept.
    std::vector<FaceDetectionResult> kept = keptFaces(detection, size);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(kept[0].faceAreaRatio, 0.04);
    EXPECT_DOUBLE_EQ(kept[0].edgeDistance, 1.0);
    EXPECT_NEAR(kept[0].centerDistance, 0.0, 1e-12);
    EXPECT_EQ(kept[0].eyeOpenScore + kept[0].landmarkClarity + kept[0].faceCompleteness, 0.0);

    // Per-face score: size 1, confidence 0.9, border 1, centring 1, texture 0.2, pose 1 (no
    // angles), subject 0.5, no landmarks.
    const double quality = 100 * (0.14 + 0.14 * static_cast<double>(0.9f) + 0.06 + 0.10 + 0.12 * 0.2 + 0.03 + 0.14 * 0.5);
    EXPECT_NEAR(faceQualityScore(kept[0], measures()), quality, 1e-9);

    // Frame bands, one row at a time (texture, centre, subject), against a reference frame.
    const Frame picture(kSide, kSide);
    const double reference = scoreDetection(detection, picture, MediaTime(0, 600), 0, measures())->score;
    auto delta = [&](const FrameMeasures& m) {
        return scoreDetection(detection, picture, MediaTime(0, 600), 0, m)->score - reference;
    };
    // The reference frame has texture 0.2 (+16.8), centre 0.3 (+10) and subject 0.5 (+20).
    struct Band {
        FrameMeasures m;
        double gain;  // the row's value, minus the reference row's
    };
    const double faceTexture = 0.12 * 100;  // the per-face score reads the texture too
    const double faceSubject = 0.14 * 100;
    const Band bands[] = {
        {measures(0.04), -18 - 16.8 - faceTexture * (0.2 - 0.04)},
        {measures(0.03), -32 - 16.8 - faceTexture * (0.2 - 0.03)},
        {measures(0.0), -18 - 16.8 - faceTexture * 0.2},
        {measures(0.06), 0 - 16.8 - faceTexture * (0.2 - 0.06)},
        {measures(0.3), 20 - 16.8 + faceTexture * 0.1},
        {measures(0.2, 0.08), -6 - 10},
        {measures(0.2, 0.14), 0 - 10},
        {measures(0.2, 0.05), -14 - 10},
        {measures(0.2, 0.0), -10 - 10},
        {measures(0.2, 0.3, 0.12), -12 - 20 - faceSubject * 0.38},
        {measures(0.2, 0.3, 0.2), 0 - 20 - faceSubject * 0.3},
        {measures(0.2, 0.3, 0.1), -24 - 20 - faceSubject * 0.4},
        {measures(0.2, 0.3, 0.0), -18 - 20 - faceSubject * 0.5},
        {{0.5, 0.01, std::nullopt, std::nullopt, std::nullopt}, -18 - 16.8 - faceTexture * 0.2 - 10 - 10 - 18 - 20 - faceSubject * 0.5},
    };
    for (std::size_t i = 0; i < std::size(bands); ++i) EXPECT_NEAR(delta(bands[i].m), bands[i].gain, 1e-9) << "band " << i;

    // Several faces: 3.25 per extra face up to 16; the primary is the best face, the earlier one
    // on a tie.
    FaceDetection three = detection;
    three.faces.push_back(face(100, 400, 200, 200));
    three.faces.push_back(face(700, 400, 200, 200));
    const auto record = scoreDetection(three, picture, MediaTime(0, 600), 0, measures());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->faceCount, 3);
    EXPECT_EQ(*record->primaryFaceRect, QRectF(400, 400, 200, 200));
    EXPECT_NEAR(record->score - reference, 6.5, 1e-9);
    FaceDetection seven;
    for (int i = 0; i < 7; ++i) seven.faces.push_back(face(300, 300, 400, 400));
    EXPECT_NEAR(scoreDetection(seven, picture, MediaTime(0, 600), 0, measures())->score -
                    scoreDetection(FaceDetection{{face(300, 300, 400, 400)}, {}}, picture, MediaTime(0, 600), 0, measures())->score,
                16, 1e-9);

    // Base score adds as given; no face passing the filter gives no record.
    EXPECT_NEAR(scoreDetection(detection, picture, MediaTime(0, 600), 12.5, measures())->score - reference, 12.5, 1e-9);
    EXPECT_FALSE(scoreDetection(FaceDetection{{face(0, 0, 50, 50)}, {}}, picture, MediaTime(0, 600), 0, measures()));
}

TEST(FaceFindScoringTest, LandmarksMeasureEyesClarityAndCompletenessAndCanBeShared) {
    const QSize size(kSide, kSide);
    FaceDetection detection;
    const FaceObservation left = face(250, 400, 200, 200);
    const FaceObservation right = face(470, 400, 200, 200);
    detection.faces = {left, right};
    // One landmark observation whose box lies between the two faces touches both enlarged boxes.
    FaceLandmarksObservation shared = landmarksAt(left);
    shared.boundingBox = face(445, 450, 30, 30).boundingBox;
    detection.landmarks = {shared};
    const auto kept = keptFaces(detection, size);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& f : kept) {
        // Square eyes: polygon area = box area, so the open ratio is 7.5 clamped to 1.
        EXPECT_DOUBLE_EQ(f.eyeOpenScore, 1.0);
        EXPECT_GT(f.landmarkClarity, 0.0);
        EXPECT_GT(f.faceCompleteness, 0.0);
        EXPECT_LE(f.faceCompleteness, 1.0);
    }
    EXPECT_DOUBLE_EQ(kept[0].landmarkClarity, kept[1].landmarkClarity) << "the same landmarks measured for both";

    // A region with too few points gives no eye value; a landmark observation far away is not used.
    FaceLandmarksObservation far = landmarksAt(left);
    far.boundingBox = face(0, 0, 10, 10).boundingBox;
    FaceDetection lonely{{left}, {far}};
    EXPECT_EQ(keptFaces(lonely, size)[0].landmarkClarity, 0.0);
    FaceLandmarksObservation thin = landmarksAt(left);
    thin.landmarks->leftEye = square(0.2, 0.6, 0.1, 3);
    thin.landmarks->rightEye.reset();
    FaceDetection squint{{left}, {thin}};
    EXPECT_EQ(keptFaces(squint, size)[0].eyeOpenScore, 0.0);
}

TEST(FaceFindScoringTest, PoseScoreReadsTheAnglesAsGiven) {
    FaceDetection detection;
    FaceObservation o = face(400, 400, 200, 200);
    const FrameMeasures m = measures();
    detection.faces = {o};
    const double upright = faceQualityScore(keptFaces(detection, QSize(kSide, kSide))[0], m);
    o.yaw = o.pitch = o.roll = 0.3f;
    detection.faces = {o};
    const double turned = faceQualityScore(keptFaces(detection, QSize(kSide, kSide))[0], m);
    // Pose (weight 0.03): ((1 - 0.3/45) + (1 - 0.3/30) + (1 - 0.3/20)) / 3 = 0.98944...
    EXPECT_NEAR((upright - turned) / 100 / 0.03, 1 - (3 - 0.3 / 45 - 0.3 / 30 - 0.3 / 20) / 3, 1e-6);
}
