/*
 * Pins down how kivo::Frame lays out its pixel memory and which calls share that memory. Rows
 * start zeroed and aligned; mat(), image() and a plain copy of the Frame refer to the same bytes,
 * while clone() and fromImage() produce their own. The tests write through one route and read
 * through another, and compare data pointers to tell a view from a copy. Pixels are B, G, R, A in
 * memory, so index 2 is red and index 3 alpha.
 */
#include "Platform/Media/Frame.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using kivo::Frame;

TEST(FrameTest, NewFramesAreZeroedWithAlignedRows) {
    const Frame frame(33, 7);
    EXPECT_FALSE(frame.isNull());
    EXPECT_EQ(frame.stride() % Frame::kRowAlignment, 0);
    // 33 * 4 = 132 bytes divides by 4 but by no larger power of two, so any wider alignment has to
    // show up as padding.
    EXPECT_GE(frame.stride(), 33 * 4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.data()) % Frame::kRowAlignment, 0u);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width() * 4; ++x) ASSERT_EQ(frame.row(y)[x], 0);
    }
    EXPECT_TRUE(Frame().isNull());
    EXPECT_TRUE(Frame(0, 5).isNull());
    // Ten pixels need 40 bytes a row; 39 is one short.
    EXPECT_THROW(Frame(10, 10, 39), std::invalid_argument);
}

TEST(FrameTest, MatAndImageViewTheSameBytesInBgraOrder) {
    Frame frame(4, 3);
    cv::Mat mat = frame.mat();
    ASSERT_EQ(mat.type(), CV_8UC4);
    EXPECT_EQ(mat.data, frame.data());
    EXPECT_EQ(mat.step[0], static_cast<size_t>(frame.stride()));
    // Draw pure red (B, G, R, A) through OpenCV, read it back through QImage.
    cv::rectangle(mat, cv::Rect(1, 1, 2, 1), cv::Scalar(0, 0, 255, 255), cv::FILLED);
    const QImage image = frame.image();
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(image.constBits(), frame.data());
    EXPECT_EQ(image.pixel(1, 1), qRgba(255, 0, 0, 255));
    EXPECT_EQ(image.pixel(0, 0), qRgba(0, 0, 0, 0));
}

TEST(FrameTest, ImageViewOutlivesTheFrameAndNeverWritesIntoIt) {
    QImage image;
    const std::uint8_t* bytes = nullptr;
    {
        Frame frame(2, 2);
        frame.pixel(0, 0)[2] = 200;
        frame.pixel(0, 0)[3] = 255;
        // Kept for comparing addresses; it is not dereferenced after the frame is gone.
        bytes = frame.data();
        image = frame.image();
    }
    EXPECT_EQ(image.constBits(), bytes);  // still the frame's bytes, kept alive by the image
    EXPECT_EQ(qRed(image.pixel(0, 0)), 200);

    Frame frame(2, 2);
    QImage writable = frame.image();
    writable.setPixel(0, 0, qRgba(1, 2, 3, 255));  // detaches: the frame stays as it was
    EXPECT_EQ(frame.pixel(0, 0)[3], 0);
}

TEST(FrameTest, CloneAndFromImageCopyTheBytes) {
    Frame frame(3, 2);
    frame.pixel(2, 1)[1] = 77;
    Frame shared = frame;
    EXPECT_FALSE(frame.isDetached());
    Frame copy = frame.clone();
    EXPECT_NE(copy.data(), frame.data());
    EXPECT_EQ(copy.pixel(2, 1)[1], 77);
    copy.pixel(2, 1)[1] = 1;
    EXPECT_EQ(frame.pixel(2, 1)[1], 77);

    QImage rgb(5, 4, QImage::Format_RGB888);
    rgb.fill(QColor(10, 20, 30));
    const Frame fromImage = Frame::fromImage(rgb);
    ASSERT_EQ(fromImage.size(), QSize(5, 4));
    // The last pixel of the last row: an RGB888 row here is 15 bytes padded to 16, so ignoring the
    // source stride would shift it.
    const std::uint8_t* p = fromImage.pixel(4, 3);
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(p[3], 255);
}
