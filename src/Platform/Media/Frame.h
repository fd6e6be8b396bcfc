#pragma once

// A 32-bit BGRA picture (bytes B, G, R, A per pixel; alpha premultiplied) that owns its bytes.
// Rows are `stride` bytes apart (at least width * 4, aligned to 64 bytes for fresh frames).
//
// Copies of a Frame share the bytes (cheap); clone() makes an independent copy. The pixels can
// be viewed without copying as a cv::Mat (CV_8UC4) or a QImage (Format_ARGB32_Premultiplied,
// which on little-endian machines is exactly this byte order). The QImage view keeps the bytes
// alive by itself; a cv::Mat view is valid as long as some Frame sharing the bytes lives.

#include <QImage>
#include <QSize>

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kivo {

class Frame {
public:
    static constexpr int kRowAlignment = 64;

    // A null frame (no pixels).
    Frame() = default;

    // A new frame of the given size, every byte zero (transparent black).
    Frame(int width, int height) : Frame(width, height, alignedStride(width)) {}
    Frame(int width, int height, int stride) {
        if (width <= 0 || height <= 0) return;
        if (stride < width * 4) throw std::invalid_argument("Frame stride below width * 4");
        // Readers of the last row may run a little past its end (libswscale's SIMD loads of a BGRA
        // row go on in whole registers): keep one row alignment of spare bytes after it.
        const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) + kRowAlignment;
        // 64-byte aligned storage; the deleter frees with the matching operator.
        auto* raw = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(kRowAlignment)));
        std::memset(raw, 0, size);
        bytes_ = std::shared_ptr<std::uint8_t>(raw, [](std::uint8_t* p) {
            ::operator delete[](p, std::align_val_t(kRowAlignment));
        });
        width_ = width;
        height_ = height;
        stride_ = stride;
    }

    // A frame holding a copy of an image (converted to premultiplied ARGB32 first when needed).
    static Frame fromImage(const QImage& image) {
        if (image.isNull()) return {};
        const QImage source = image.format() == QImage::Format_ARGB32_Premultiplied
                                  ? image
                                  : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        Frame frame(source.width(), source.height());
        for (int y = 0; y < source.height(); ++y) {
            std::memcpy(frame.row(y), source.constScanLine(y), static_cast<std::size_t>(source.width()) * 4);
        }
        return frame;
    }

    bool isNull() const { return !bytes_; }
    int width() const { return width_; }
    int height() const { return height_; }
    QSize size() const { return {width_, height_}; }
    int stride() const { return stride_; }
    std::size_t byteCount() const { return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_); }

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::uint8_t* row(int y) { return bytes_.get() + static_cast<std::ptrdiff_t>(y) * stride_; }
    const std::uint8_t* row(int y) const { return bytes_.get() + static_cast<std::ptrdiff_t>(y) * stride_; }
    // The four bytes (B, G, R, A) of one pixel.
    const std::uint8_t* pixel(int x, int y) const { return row(y) + static_cast<std::ptrdiff_t>(x) * 4; }
    std::uint8_t* pixel(int x, int y) { return row(y) + static_cast<std::ptrdiff_t>(x) * 4; }

    // True when the bytes are shared with no other Frame.
    bool isDetached() const { return bytes_.use_count() <= 1; }

    // An independent copy with its own bytes (same stride).
    Frame clone() const {
        if (isNull()) return {};
        Frame copy(width_, height_, stride_);
        std::memcpy(copy.data(), data(), byteCount());
        return copy;
    }

    // A view of the pixels; writes through it change this frame (and its sharing copies).
    cv::Mat mat() const {
        if (isNull()) return {};
        return cv::Mat(height_, width_, CV_8UC4, const_cast<std::uint8_t*>(data()), static_cast<std::size_t>(stride_));
    }

    // A view of the pixels as an image. The image holds its own reference to the bytes, so it
    // stays valid after this Frame is gone. Qt copies on the first write through a non-const
    // image (the bytes are not owned by Qt), so the frame is never changed through the image.
    QImage image() const {
        if (isNull()) return {};
        auto* keeper = new std::shared_ptr<std::uint8_t>(bytes_);
        return QImage(
            static_cast<const uchar*>(data()), width_, height_, stride_, QImage::Format_ARGB32_Premultiplied,
            [](void* info) { delete static_cast<std::shared_ptr<std::uint8_t>*>(info); }, keeper);
    }

    static int alignedStride(int width) {
        const int raw = width * 4;
        return (raw + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    }

private:
    std::shared_ptr<std::uint8_t> bytes_;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
};

}  // namespace kivo
