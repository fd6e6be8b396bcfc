// test-label: unit
#include "Platform/Vision/HumanDetector.h"

#include "support/VisionFixtures.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(HumanDetectorTest, PeopleInAPhotoAndNobodyInATestPattern) {
    const auto detector = HumanDetector::shared();
    const Frame photo = test::portraitPhoto();
    ASSERT_FALSE(photo.isNull());
    const auto people = detector->detect(photo);
    ASSERT_FALSE(people.empty());
    // The head-and-shoulders box covers the photo's centre line and a good part of the picture.
    const QRectF& box = people.front().boundingBox;
    EXPECT_LT(box.left(), 0.5);
    EXPECT_GT(box.right(), 0.5);
    EXPECT_GT(box.width() * box.height(), 0.1);
    EXPECT_TRUE(QRectF(0, 0, 1, 1).contains(box));

    EXPECT_TRUE(detector->detect(test::testPattern(1280, 720)).empty());
    EXPECT_TRUE(detector->detect(test::flatFrame(640, 360, 90)).empty());
    // Asked again about the same picture: the same answer.
    const auto again = detector->detect(photo);
    ASSERT_EQ(again.size(), people.size());
    EXPECT_EQ(again.front().boundingBox, box);
}

TEST(HumanDetectorTest, UpperBodyGrowsFromTheFaceAndStaysInThePicture) {
    // A face of 0.1 x 0.1 in the middle: one face width to each side, half a face above, and
    // down to three faces below its top (bottom-left origin).
    const QRectF body = HogHumanDetector::upperBodyFromFace(QRectF(0.45, 0.6, 0.1, 0.1), 100, 100);
    EXPECT_NEAR(body.left(), 0.35, 1e-9);
    EXPECT_NEAR(body.width(), 0.3, 1e-9);
    EXPECT_NEAR(body.top() + body.height(), 0.75, 1e-9);
    EXPECT_NEAR(body.height(), 0.35, 1e-9);
    // At a corner it is clipped to the picture.
    const QRectF clipped = HogHumanDetector::upperBodyFromFace(QRectF(0.0, 0.9, 0.1, 0.1), 100, 100);
    EXPECT_TRUE(QRectF(0, 0, 1, 1).contains(clipped));
    EXPECT_DOUBLE_EQ(clipped.left(), 0.0);
}
