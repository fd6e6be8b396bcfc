/*
 * Makes, turns and converts 4:2:0 pictures held in libav frames. New pictures take their memory
 * from one pool shared by the whole process behind a mutex. Decoded ones keep the decoder's
 * buffers, which makeWritable() swaps for pooled ones when they are shared. Conversion to BGRA
 * goes through OpenCV for limited-range BT.601 pictures of even size and through swscale for the
 * rest, with the scaler and scratch memory kept by the caller between pictures.
 */
#include "Platform/Media/PlanarFrame.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <mutex>

namespace kivo {

namespace {

std::shared_ptr<AVFrame> share(libav::FramePtr frame) {
    return libav::shareFrame(std::move(frame));
}

constexpr int kAlignment = 64;

// Rounds up to the next multiple of kAlignment: 100 gives 128, while 1920 stays 1920.
int aligned(int value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

// Picture memory comes from a pool, as a decoder's does: a finished picture's memory is reused
// by the next one instead of going back to the system and being faulted in again. One pool
// serves the size in use; when another size comes, the old pool goes once its last buffer is
// back.
AVBufferRef* pooledBuffer(std::size_t size) {
    // The statics are shared by every thread that makes pictures, so the lock covers both the
    // change of pool and the taking of a buffer.
    static std::mutex mutex;
    static AVBufferPool* pool = nullptr;
    static std::size_t poolSize = 0;
    std::lock_guard lock(mutex);
    if (!pool || poolSize != size) {
        // Uninit only marks the pool for release: buffers still in use stay valid, and the last
        // one returned frees it.
        if (pool) av_buffer_pool_uninit(&pool);
        pool = av_buffer_pool_init(size, av_buffer_alloc);
        poolSize = size;
        if (!pool) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_buffer_pool_init"));
    }
    AVBufferRef* buffer = av_buffer_pool_get(pool);
    if (!buffer) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_buffer_pool_get"));
    return buffer;
}

// A blank YUV420P frame of even size with its planes in one pooled buffer.
libav::FramePtr pooledFrame(int width, int height) {
    libav::FramePtr frame = libav::makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    // Lines are padded to the alignment, so a line may be longer than the picture is wide: walk
    // the planes by linesize, never by width.
    frame->linesize[0] = aligned(width);
    frame->linesize[1] = frame->linesize[2] = aligned(width / 2);
    // For 1920x1080 this is 1920 * 1080 = 2073600 bytes, and each chroma plane has 960 * 540 =
    // 518400.
    const std::size_t luma = static_cast<std::size_t>(frame->linesize[0]) * static_cast<std::size_t>(height);
    const std::size_t chroma = static_cast<std::size_t>(frame->linesize[1]) * static_cast<std::size_t>(height / 2);
    // Readers of a plane may run a little past its end (SIMD loads): keep some spare bytes.
    frame->buf[0] = pooledBuffer(luma + 2 * chroma + kAlignment);
    // Only buf[0] owns memory. The three plane pointers lead into it, so one reference keeps the
    // whole picture alive.
    frame->data[0] = frame->buf[0]->data;
    frame->data[1] = frame->data[0] + luma;
    frame->data[2] = frame->data[1] + chroma;
    frame->extended_data = frame->data;
    return frame;
}

// A matrix header over the plane's own memory, without a copy: writes to it land in the frame, and
// it must not outlive that frame.
cv::Mat planeMat(const AVFrame* frame, int index) {
    const int w = index == 0 ? frame->width : frame->width / 2;
    const int h = index == 0 ? frame->height : frame->height / 2;
    return cv::Mat(h, w, CV_8UC1, frame->data[index], static_cast<std::size_t>(frame->linesize[index]));
}

}  // namespace

PlanarFrame::PlanarFrame(int width, int height) {
    // Odd sizes are refused because the chroma planes are exactly half as wide and half as high.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw LibavError(AVERROR(EINVAL), QStringLiteral("A 4:2:0 picture of size %1x%2").arg(width).arg(height));
    }
    frame_ = share(pooledFrame(width, height));
}

bool PlanarFrame::canHold(const AVFrame* frame) {
    return frame && frame->format == AV_PIX_FMT_YUV420P && frame->color_range != AVCOL_RANGE_JPEG &&
           frame->width > 0 && frame->height > 0 && frame->width % 2 == 0 && frame->height % 2 == 0;
}

PlanarFrame PlanarFrame::takeFrom(AVFrame* frame) {
    libav::FramePtr owned = libav::makeFrame();
    // Moves the buffer references, so no pixels are copied. The format is not checked here:
    // canHold() is the test to make beforehand.
    av_frame_move_ref(owned.get(), frame);
    PlanarFrame result;
    result.frame_ = share(std::move(owned));
    return result;
}

void PlanarFrame::makeWritable() {
    // A frame whose buffers have no other holder is left as it is, so repeated calls cost nothing.
    if (!frame_ || av_frame_is_writable(frame_.get())) return;
    libav::FramePtr copy = pooledFrame(frame_->width, frame_->height);
    libav::check(av_frame_copy(copy.get(), frame_.get()), "Copying a video frame");
    libav::check(av_frame_copy_props(copy.get(), frame_.get()), "Copying a video frame");
    // The new buffers go into the same AVFrame, so every PlanarFrame sharing it sees them. The old
    // references are dropped first because av_frame_move_ref overwrites its destination without
    // releasing it.
    av_frame_unref(frame_.get());
    av_frame_move_ref(frame_.get(), copy.get());
}

PlanarFrame PlanarFrame::rotated(int clockwiseDegrees) const {
    if (isNull() || (clockwiseDegrees != 90 && clockwiseDegrees != 180 && clockwiseDegrees != 270)) return *this;
    const bool quarter = clockwiseDegrees != 180;
    // A quarter turn swaps the sides: 640x480 becomes 480x640. A half turn keeps them.
    PlanarFrame turned(quarter ? height() : width(), quarter ? width() : height());
    const int code = clockwiseDegrees == 90    ? cv::ROTATE_90_CLOCKWISE
                     : clockwiseDegrees == 180 ? cv::ROTATE_180
                                               : cv::ROTATE_90_COUNTERCLOCKWISE;
    for (int index = 0; index < 3; ++index) {
        // The target already has the size and type that cv::rotate produces, so the result is
        // written straight into the new frame instead of a fresh matrix.
        cv::Mat target = planeMat(turned.frame_.get(), index);
        cv::rotate(planeMat(frame_.get(), index), target, code);
    }
    // Of the source's properties only the timestamp is carried over; the rest are those of a new
    // frame.
    turned.frame_->pts = frame_->pts;
    return turned;
}

Frame PlanarFrame::toBGRA(const VideoColour& colour) const {
    if (isNull()) return {};
    Frame picture(width(), height());
    // Kept for the thread's next picture (a render converts one after another).
    thread_local libav::SwsPtr scaler;
    thread_local cv::Mat scratch;
    convertToBGRA(frame_.get(), picture, colour, scaler, scratch);
    return picture;
}

void convertI420ToBGRA(const AVFrame* source, Frame& target, cv::Mat& scratch) {
    // OpenCV's converter wants the three planes one after another without padding.
    const int width = source->width;
    const int height = source->height;
    // Half as many rows again hold the chroma: a 4x4 picture takes 6 rows of 4 bytes, 16 for Y,
    // then 4 for U and 4 for V. Memory of the right size is kept from the last call.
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

void convertToBGRA(const AVFrame* source, Frame& target, const VideoColour& colour, libav::SwsPtr& scaler,
                   cv::Mat& scratch) {
    const int matrix = swsColourspace(colour);
    // OpenCV's converter has a fixed BT.601 limited-range matrix, so any other matrix, range or
    // layout has to take the swscale path.
    if (matrix == SWS_CS_ITU601 && PlanarFrame::canHold(source)) {
        // OpenCV's vectorised, multi-threaded converter.
        convertI420ToBGRA(source, target, scratch);
        return;
    }
    const int width = source->width;
    const int height = source->height;
    const auto format = static_cast<AVPixelFormat>(source->format);
    // The call takes over the old context and returns it or, when size or format changed, frees it
    // and makes another. Hence release() before and reset() after: keeping the old pointer would
    // free it twice.
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, format, width, height, AV_PIX_FMT_BGRA,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) throw LibavError(AVERROR(EINVAL), QStringLiteral("Converting video frames"));
    // The YUVJ formats mean full range by themselves, even when the frame's range field is not
    // set.
    const bool fullRange = source->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                           format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
    // Set for each picture, since the cached context is matched on size and format but not on
    // colour. Output is full range, with brightness 0 and contrast and saturation at 1.0 (1 << 16
    // in 16.16 fixed point).
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(matrix), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    std::uint8_t* destination[4] = {target.data(), nullptr, nullptr, nullptr};
    int strides[4] = {target.stride(), 0, 0, 0};
    sws_scale(scaler.get(), source->data, source->linesize, 0, height, destination, strides);
}

}  // namespace kivo
