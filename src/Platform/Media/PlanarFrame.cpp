#include "Platform/Media/PlanarFrame.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace kivo {

namespace {

std::shared_ptr<AVFrame> share(libav::FramePtr frame) {
    return std::shared_ptr<AVFrame>(frame.release(), [](AVFrame* f) { av_frame_free(&f); });
}

cv::Mat planeMat(const AVFrame* frame, int index) {
    const int w = index == 0 ? frame->width : frame->width / 2;
    const int h = index == 0 ? frame->height : frame->height / 2;
    return cv::Mat(h, w, CV_8UC1, frame->data[index], static_cast<std::size_t>(frame->linesize[index]));
}

}  // namespace

PlanarFrame::PlanarFrame(int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw LibavError(AVERROR(EINVAL), QStringLiteral("A 4:2:0 picture of size %1x%2").arg(width).arg(height));
    }
    libav::FramePtr frame = libav::makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    libav::check(av_frame_get_buffer(frame.get(), 0), "Allocating a video frame");
    frame_ = share(std::move(frame));
}

bool PlanarFrame::canHold(const AVFrame* frame) {
    return frame && frame->format == AV_PIX_FMT_YUV420P && frame->color_range != AVCOL_RANGE_JPEG &&
           frame->width > 0 && frame->height > 0 && frame->width % 2 == 0 && frame->height % 2 == 0;
}

PlanarFrame PlanarFrame::takeFrom(AVFrame* frame) {
    libav::FramePtr owned = libav::makeFrame();
    av_frame_move_ref(owned.get(), frame);
    PlanarFrame result;
    result.frame_ = share(std::move(owned));
    return result;
}

void PlanarFrame::makeWritable() {
    if (frame_) libav::check(av_frame_make_writable(frame_.get()), "Copying a video frame");
}

PlanarFrame PlanarFrame::rotated(int clockwiseDegrees) const {
    if (isNull() || (clockwiseDegrees != 90 && clockwiseDegrees != 180 && clockwiseDegrees != 270)) return *this;
    const bool quarter = clockwiseDegrees != 180;
    PlanarFrame turned(quarter ? height() : width(), quarter ? width() : height());
    const int code = clockwiseDegrees == 90    ? cv::ROTATE_90_CLOCKWISE
                     : clockwiseDegrees == 180 ? cv::ROTATE_180
                                               : cv::ROTATE_90_COUNTERCLOCKWISE;
    for (int index = 0; index < 3; ++index) {
        cv::Mat target = planeMat(turned.frame_.get(), index);
        cv::rotate(planeMat(frame_.get(), index), target, code);
    }
    turned.frame_->pts = frame_->pts;
    return turned;
}

Frame PlanarFrame::toBGRA() const {
    if (isNull()) return {};
    Frame picture(width(), height());
    cv::Mat scratch;
    convertI420ToBGRA(frame_.get(), picture, scratch);
    return picture;
}

void convertI420ToBGRA(const AVFrame* source, Frame& target, cv::Mat& scratch) {
    // OpenCV's converter wants the three planes one after another without padding.
    const int width = source->width;
    const int height = source->height;
    scratch.create(height * 3 / 2, width, CV_8UC1);
    std::uint8_t* out = scratch.data;
    for (int y = 0; y < height; ++y, out += width) {
        std::memcpy(out, source->data[0] + static_cast<std::ptrdiff_t>(y) * source->linesize[0], width);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height / 2; ++y, out += width / 2) {
            std::memcpy(out, source->data[plane] + static_cast<std::ptrdiff_t>(y) * source->linesize[plane], width / 2);
        }
    }
    cv::Mat bgra = target.mat();
    cv::cvtColor(scratch, bgra, cv::COLOR_YUV2BGRA_I420);
}

}  // namespace kivo
