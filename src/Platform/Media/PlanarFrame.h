#pragma once

// An 8-bit 4:2:0 YUV picture in limited range (three planes: Y at full size, U and V at half
// width and half height), as decoders hand them out and encoders take them. It shares a libav
// frame, so a decoded picture reaches the encoder without a copy or a colour conversion.
//
// Copies of a PlanarFrame share one libav frame; writes through one are seen by all. The pixel
// memory itself may also be held by the decoder (as a reference picture): makeWritable() gives
// this frame its own pixels first when they are shared.

#include "Platform/Media/Frame.h"
#include "Platform/Media/Libav.h"
#include "Platform/Media/VideoColour.h"

#include <cstdint>
#include <memory>

namespace kivo {

class PlanarFrame {
public:
    // A null frame (no pixels).
    PlanarFrame() = default;

    // A new picture of that size (even width and height), contents unset.
    PlanarFrame(int width, int height);

    // Takes over the references of a decoded YUV420P frame (`frame` is left blank).
    static PlanarFrame takeFrom(AVFrame* frame);

    // Whether a decoded frame can be held as a PlanarFrame: YUV420P, limited range, even size.
    static bool canHold(const AVFrame* frame);

    bool isNull() const { return !frame_; }
    int width() const { return frame_ ? frame_->width : 0; }
    int height() const { return frame_ ? frame_->height : 0; }
    QSize size() const { return {width(), height()}; }

    // Plane 0 is Y, 1 is U (Cb), 2 is V (Cr).
    std::uint8_t* plane(int index) { return frame_->data[index]; }
    const std::uint8_t* plane(int index) const { return frame_->data[index]; }
    int lineSize(int index) const { return frame_->linesize[index]; }

    const AVFrame* avFrame() const { return frame_.get(); }

    // Gives this frame its own copy of the pixels when anyone else (a decoder) holds them.
    void makeWritable();

    // The same picture turned clockwise by 90, 180 or 270 degrees (any other value: itself).
    PlanarFrame rotated(int clockwiseDegrees) const;

    // The picture as premultiplied BGRA (opaque), read with the matrix of `colour` (the colour
    // it holds; by default BT.601, as an untagged SD picture).
    Frame toBGRA(const VideoColour& colour = {}) const;

private:
    std::shared_ptr<AVFrame> frame_;
};

// Converts a YUV420P limited-range picture of even size into `target` (same size) with the
// BT.601 matrix. `scratch` is reused between calls to avoid allocating.
void convertI420ToBGRA(const AVFrame* source, Frame& target, cv::Mat& scratch);

// Converts a decoded picture of any pixel format into `target` (same size): Y'CbCr is read with
// the matrix of `colour` (the colour it holds) in its own range, so that the colours it shows
// come out unclipped and an encoder that writes them back with that matrix keeps them. BT.601
// pictures of YUV420P take OpenCV's converter; `scaler` and `scratch` are reused between calls.
void convertToBGRA(const AVFrame* source, Frame& target, const VideoColour& colour, libav::SwsPtr& scaler,
                   cv::Mat& scratch);

}  // namespace kivo
