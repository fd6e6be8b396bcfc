// test-label: unit
#include "Platform/Vision/FaceDetector.h"

#include "Platform/Foundation/Error.h"
#include "support/VisionFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace kivo;

namespace {

// The static pointer is set up once and keeps its share of the detector, so the returned reference
// stays valid across tests and threads.
const FaceDetector& detector() {
    static const std::shared_ptr<const FaceDetector> shared = FaceDetector::shared();
    return *shared;
}

// The assertions guard the dereferences that follow them. When one fails, it leaves this helper
// but not the calling test.
void expectAllRegions(const FaceLandmarksObservation& marks) {
    ASSERT_TRUE(marks.landmarks);
    const FaceLandmarks& l = *marks.landmarks;
    ASSERT_TRUE(l.leftEye && l.rightEye && l.nose && l.outerLips && l.faceContour);
    EXPECT_EQ(l.leftEye->pointCount(), 6);
    EXPECT_EQ(l.rightEye->pointCount(), 6);
    EXPECT_EQ(l.nose->pointCount(), 9);
    EXPECT_EQ(l.outerLips->pointCount(), 12);
    EXPECT_EQ(l.faceContour->pointCount(), 17);
    // Fractions of the face box with the origin at the bottom-left: eyes above the mouth, the
    // picture's left eye left of its right eye.
    auto meanY = [](const FaceLandmarkRegion& r) {
        double sum = 0;
        for (const QPointF& p : r.normalizedPoints) sum += p.y();
        return sum / r.pointCount();
    };
    EXPECT_GT(meanY(*l.leftEye), meanY(*l.outerLips));
    EXPECT_LT(l.leftEye->normalizedPoints[0].x(), l.rightEye->normalizedPoints[0].x());
    // Points left in pixels or in whole-picture coordinates would be likely to fall outside this
    // band.
    for (const QPointF& p : l.nose->normalizedPoints) {
        EXPECT_GT(p.x(), 0.1);
        EXPECT_LT(p.x(), 0.9);
    }
}

}  // namespace

TEST(FaceDetectorTest, ClearFrontalFacesAreFoundWithConfidenceAndEveryRegion) {
    struct Case {
        const char* name;
        Frame picture;
        std::size_t faces;
    };
    const Case cases[] = {{"portrait", test::portraitPhoto(), 1}, {"two portraits", test::twoPortraits(), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.picture.isNull());
        const FaceDetection found = detector().detect(c.picture);
        // Both sizes must be asserted before the loop, because faces and landmarks are parallel
        // lists: entry i of each describes the same face.
        ASSERT_EQ(found.faces.size(), c.faces);
        ASSERT_EQ(found.landmarks.size(), c.faces);
        for (std::size_t i = 0; i < c.faces; ++i) {
            const FaceObservation& face = found.faces[i];
            EXPECT_GE(face.confidence, 0.66f);
            // The face sits in the upper half of the portrait (bottom-left origin: a high y).
            EXPECT_GT(face.boundingBox.center().y(), 0.4);
            // The box is a fraction of the picture, so it is scaled to pixels first: a width of
            // 0.25 in a 640 pixel picture would be 160.
            EXPECT_GT(face.boundingBox.width() * c.picture.width(), 88);
            ASSERT_TRUE(face.roll && face.yaw);
            EXPECT_LT(std::abs(*face.roll), 0.35f) << "an upright face";
            EXPECT_LT(std::abs(*face.yaw), 0.8f) << "a frontal face";
            // Pitch stays unset even when roll and yaw are present, so each angle has to be tested
            // before use.
            EXPECT_FALSE(face.pitch);
            expectAllRegions(found.landmarks[i]);
        }
    }
}

TEST(FaceDetectorTest, PicturesWithoutFacesGiveNone) {
    EXPECT_TRUE(detector().detect(test::testPattern(640, 360)).faces.empty());
    EXPECT_TRUE(detector().detect(test::flatFrame(320, 240, 128)).faces.empty());
    // A null frame is valid input and gives an empty result, not an exception.
    EXPECT_TRUE(detector().detect(Frame()).faces.empty());
}

TEST(FaceDetectorTest, SamePictureGivesIdenticalResultsAlsoFromSeveralThreads) {
    const Frame photo = test::twoPortraits();
    const FaceDetection first = detector().detect(photo);
    // Compares exactly, with no tolerance, since repeated runs must agree bit for bit. The size
    // check comes first so that the indexing stays in range; the nose points stand for the
    // landmarks.
    auto same = [&](const FaceDetection& other) {
        if (other.faces.size() != first.faces.size()) return false;
        for (std::size_t i = 0; i < first.faces.size(); ++i) {
            if (other.faces[i].boundingBox != first.faces[i].boundingBox) return false;
            if (other.faces[i].confidence != first.faces[i].confidence) return false;
            if (other.landmarks[i].landmarks->nose->normalizedPoints !=
                first.landmarks[i].landmarks->nose->normalizedPoints) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(same(detector().detect(photo)));
    // Sized before the threads start, so each one writes to its own element and the vector never
    // reallocates under them.
    std::vector<FaceDetection> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = detector().detect(photo.clone()); });
    // Joining comes before the results are read and before photo, which the threads clone by
    // reference, goes out of scope.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(same(r));
}

// The mapping crosses 0.66 somewhere between scores 0.4 and 0.45, and 0.3 is its midpoint at 0.5.
// Changing the curve moves which detections pass a 0.66 gate.
TEST(FaceDetectorTest, ConfidenceMappingKeepsWeakHitsBelowTheGate) {
    // Scores just above the detector's threshold stay below 0.66; clear faces pass it.
    EXPECT_LT(DlibFaceDetector::confidenceForScore(0.0), 0.2f);
    EXPECT_FLOAT_EQ(DlibFaceDetector::confidenceForScore(0.3), 0.5f);
    EXPECT_LT(DlibFaceDetector::confidenceForScore(0.4), 0.66f);
    EXPECT_GE(DlibFaceDetector::confidenceForScore(0.45), 0.66f);
    EXPECT_GT(DlibFaceDetector::confidenceForScore(1.0), 0.98f);
    // NaN must become exactly 0: passed through, it would make every comparison with a gate false,
    // including a test for being below it.
    EXPECT_EQ(DlibFaceDetector::confidenceForScore(std::nan("")), 0.0f);
}

// The model file is needed at construction, so a bad path shows up there and not at the first
// detect call.
TEST(FaceDetectorTest, MissingModelIsAClearError) {
    EXPECT_THROW(DlibFaceDetector(QStringLiteral("no-such-model.dat")), Error);
}
