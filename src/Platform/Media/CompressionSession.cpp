/*
 * Encodes pictures to H.264 or HEVC through libavcodec and hands each compressed sample to the
 * caller's output function. create() evens the size and opens a hardware or software encoder; each
 * encodeFrame() then converts the picture to the encoder's format, gives it a rising timestamp,
 * sends it and drains whatever packets are ready. The output therefore runs inside encodeFrame()
 * and completeFrames(), on the caller's thread, and an encoder with delay may give out a frame's
 * sample during a later call. completeFrames() must come last to get the remaining samples;
 * destroying the session without it drops them.
 */
#include "Platform/Media/CompressionSession.h"

#include "Platform/Foundation/SystemLog.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace kivo {

using HardwareEncoders::VideoCodec;

namespace {

// Ticks of 1/90000 s, in which common frame rates have whole durations: 3000 ticks at 30 frames
// per second, 3750 at 24.
constexpr AVRational kTimeBase{1, 90000};

using libav::BufferRefPtr;

}  // namespace

// Holds the encoder and what is reused from frame to frame. The scaler, the planar buffer, the
// packet and the timestamps are changed by every encode without a lock, so calls on one session
// must not overlap.
struct CompressionSession::Impl {
    Settings settings;
    Output output;
    QString encoderName;
    bool hardware = false;
    libav::CodecContextPtr context;
    BufferRefPtr device;
    libav::SwsPtr scaler;
    // Scratch picture of the OpenCV path, kept so that frames of the same size reuse its memory.
    cv::Mat planar;
    libav::PacketPtr packet;
    // Made once after the encoder opens and shared by every sample.
    std::shared_ptr<const SampleFormat> format;
    // The timestamp of the last frame sent, in kTimeBase ticks; AV_NOPTS_VALUE means that none was
    // sent yet.
    std::int64_t lastPts = AV_NOPTS_VALUE;
    // Ticks per frame: fixed by the expected frame rate, or the distance between the last two
    // frames when no rate is given. 0 means not known yet.
    std::int64_t frameDuration = 0;
    int pendingFrames = 0;  // frames sent whose samples have not come out
    bool completed = false;

    // Turns the settings into encoder options, lets mapEncoder() choose the encoder, then
    // configures and opens it. The context fields and the hardware frames must be set before
    // avcodec_open2(), and the sample format can be read only after it.
    void open(Hardware policy) {
        const bool wantHardware = policy != Hardware::never;
        // The request uses VideoToolbox names as the key for mapEncoder(); the encoder really
        // opened is the one in mapping.encoderName.
        const QString requested = settings.codec == VideoCodec::hevc ? QStringLiteral("hevc_videotoolbox")
                                                                     : QStringLiteral("h264_videotoolbox");
        HardwareEncoders::OptionList options;
        // Real time and speed first both ask for the nearest fast preset, as on the command line.
        if (settings.realTime) options.append({QStringLiteral("realtime"), QStringLiteral("1")});
        if (settings.prioritizeSpeed) options.append({QStringLiteral("prio_speed"), QStringLiteral("1")});
        if (settings.averageBitRate > 0) options.append({QStringLiteral("b"), QString::number(settings.averageBitRate)});
        if (settings.maxKeyFrameInterval > 0) {
            options.append({QStringLiteral("g"), QString::number(settings.maxKeyFrameInterval)});
        }
        if (!settings.profile.isEmpty()) options.append({QStringLiteral("profile"), settings.profile});
        HardwareEncoders::EncoderMapping mapping = HardwareEncoders::mapEncoder(requested, options, wantHardware);
        // Only `require` insists on hardware. Under the other policies a software mapping is
        // accepted.
        if (policy == Hardware::require && !mapping.hardware) {
            throw PlatformError(PlatformErrorCode::encoderUnavailable,
                                QStringLiteral("No hardware %1 encoder is available")
                            .arg(settings.codec == VideoCodec::hevc ? QStringLiteral("HEVC") : QStringLiteral("H.264")));
        }
        hardware = mapping.hardware;
        encoderName = mapping.encoderName;
        // A file encoder (no frame delay asked for) keeps the encoder's own frame threads and
        // look-ahead; only B-frames go when frames may not be reordered.
        if (!hardware) {
            mapping.options.append({QStringLiteral("forced-idr"), QStringLiteral("1")});
            if (settings.noFrameDelay) mapping.options.append({QStringLiteral("tune"), QStringLiteral("zerolatency")});
            if (settings.codec == VideoCodec::hevc) {
                // x265 takes its own settings as one colon-separated string. With noFrameDelay it
                // becomes log-level=error:bframes=0:rc-lookahead=0:frame-threads=1.
                QString params = QStringLiteral("log-level=error");
                if (settings.noFrameDelay || !settings.allowFrameReordering) params += QStringLiteral(":bframes=0");
                if (settings.noFrameDelay) params += QStringLiteral(":rc-lookahead=0:frame-threads=1");
                mapping.options.append({QStringLiteral("x265-params"), params});
            } else if (settings.noFrameDelay) {
                mapping.options.append({QStringLiteral("rc-lookahead"), QStringLiteral("0")});
            }
        }

        const QByteArray name = encoderName.toUtf8();
        const AVCodec* encoder = avcodec_find_encoder_by_name(name.constData());
        if (!encoder) throw LibavError(AVERROR_ENCODER_NOT_FOUND, QStringLiteral("Opening the %1 encoder").arg(encoderName));
        context.reset(avcodec_alloc_context3(encoder));
        if (!context) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
        context->width = settings.width;
        context->height = settings.height;
        context->time_base = kTimeBase;
        if (settings.expectedFrameRate > 0) context->framerate = AVRational{settings.expectedFrameRate, 1};
        context->sample_aspect_ratio = AVRational{settings.pixelAspect.num, settings.pixelAspect.den};
        // Puts the parameter sets in the context's extradata instead of in the stream. The sample
        // format is built from it below, and MP4 tracks need them there.
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // B-frames are coded after a later frame they refer to, so they bring both reordering and
        // delay; either setting rules them out.
        if (!settings.allowFrameReordering || settings.noFrameDelay) context->max_b_frames = 0;
        context->color_range = AVCOL_RANGE_MPEG;
        if (hardware) {
            openHardwareFrames();
        } else {
            context->pix_fmt = AV_PIX_FMT_YUV420P;
            // The codec context's default of one thread is what the x265 and x264 wrappers hand on
            // as the encoder's own thread count (x265's frame threads): none chooses as many as
            // the machine has, as a file encoder does on the command line.
            context->thread_count = 0;
            // Slice threads share the work within one picture. Frame threads would hold back
            // several pictures before the first comes out.
            if (settings.noFrameDelay) context->thread_type = FF_THREAD_SLICE;
        }
        // HDR is left out here in step with matrix(), which falls back to BT.601 for it.
        if (!settings.colour.isHdr()) settings.colour.configure(context.get(), {});
        // avcodec_open2() leaves options it does not know in the dictionary rather than failing,
        // so a misspelt option goes unnoticed here.
        libav::DictionaryPtr dictionary(mapping.makeDictionary());
        libav::check(avcodec_open2(context.get(), encoder, libav::inout(dictionary)),
                     QStringLiteral("Opening the %1 encoder").arg(encoderName).toUtf8().constData());

        libav::CodecParametersPtr parameters(avcodec_parameters_alloc());
        if (!parameters) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_parameters_alloc"));
        // Has to follow avcodec_open2(), which is what fills in the extradata copied here.
        libav::check(avcodec_parameters_from_context(parameters.get(), context.get()), "Reading the encoder's format");
        format = SampleFormat::make(parameters.get(), context->time_base);
        packet = libav::makePacket();
        if (settings.expectedFrameRate > 0) frameDuration = kTimeBase.den / settings.expectedFrameRate;
    }

    // Creates the VAAPI device and a pool of surfaces for the encoder. The pool's fields must be
    // set before av_hwframe_ctx_init(), and the context needs the pool before it is opened.
    void openHardwareFrames() {
        AVBufferRef* raw = nullptr;
        const QByteArray path = HardwareEncoders::hardwareDevicePath().toUtf8();
        libav::check(av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_VAAPI, path.constData(), nullptr, 0),
                     "Opening the hardware encoder device");
        device.reset(raw);
        BufferRefPtr framesRef(av_hwframe_ctx_alloc(device.get()));
        if (!framesRef) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_hwframe_ctx_alloc"));
        auto* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
        frames->format = AV_PIX_FMT_VAAPI;
        // The surfaces hold NV12, which is why scale() converts to NV12 before it uploads.
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = settings.width;
        frames->height = settings.height;
        frames->initial_pool_size = 20;
        libav::check(av_hwframe_ctx_init(framesRef.get()), "Preparing hardware frames");
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->hw_frames_ctx = framesRef.release();  // owned by the context now
    }

    // A picture one column or row larger than the encoder (an odd side made even) is cropped,
    // not scaled.
    bool cropsToSize(int width, int height) const {
        // For an 852 x 480 encoder, an 853 x 481 picture gives 1 and 1 and is cropped. An 854 x
        // 480 picture gives dx = 2 and is scaled, as is any smaller picture.
        const int dx = width - settings.width;
        const int dy = height - settings.height;
        return (dx == 0 || dx == 1) && (dy == 0 || dy == 1);
    }

    // Frames go to YUV with the matrix of the colour the output holds (Settings::colour), the one
    // the reader makes them with: a decode-encode round trip keeps the YUV values the reader was
    // given (the source's, or those it converted to the output's colour), no colour they show is
    // clipped on the way, and the stream states the colour they hold.
    // (An HDR output's colour is not taken: BT.601 as for an untagged SD picture.)
    int matrix() const { return settings.colour.isHdr() ? SWS_CS_ITU601 : swsColourspace(settings.colour.held()); }

    libav::FramePtr convert(const Frame& picture) {
        const bool crops = cropsToSize(picture.width(), picture.height());
        // This path needs all three conditions: it writes system memory, does not scale, and knows
        // only BT.601. Everything else goes through scale().
        if (!hardware && crops && matrix() == SWS_CS_ITU601) {
            // OpenCV's vectorised, multi-threaded converter (BT.601's matrix), then the planes into
            // the frame.
            cv::cvtColor(picture.mat()(cv::Rect(0, 0, settings.width, settings.height)), planar, cv::COLOR_BGRA2YUV_I420);
            auto yuv = libav::makeFrame();
            yuv->format = AV_PIX_FMT_YUV420P;
            yuv->width = settings.width;
            yuv->height = settings.height;
            libav::check(av_frame_get_buffer(yuv.get(), 0), "Converting video frames");
            // The converter's output is one block without padding: Y, then U, then V. At 852 x 480
            // that is 408960 bytes of Y and 102240 (426 x 240) for each of U and V.
            const std::uint8_t* in = planar.data;
            const int w = settings.width, h = settings.height;
            // Copied row by row because the frame's linesize may be wider than the row, while `in`
            // advances by exactly w.
            for (int y = 0; y < h; ++y, in += w) std::memcpy(yuv->data[0] + static_cast<std::ptrdiff_t>(y) * yuv->linesize[0], in, w);
            for (int plane = 1; plane <= 2; ++plane) {
                for (int y = 0; y < h / 2; ++y, in += w / 2) {
                    std::memcpy(yuv->data[plane] + static_cast<std::ptrdiff_t>(y) * yuv->linesize[plane], in, w / 2);
                }
            }
            return yuv;
        }
        // BGRA is a single packed plane, so the other pointers and strides stay empty. When
        // cropping, the smaller size is passed with the full stride, which skips the last column.
        const uint8_t* source[4] = {picture.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {picture.stride(), 0, 0, 0};
        return scale(source, strides, crops ? settings.width : picture.width(),
                     crops ? settings.height : picture.height(), AV_PIX_FMT_BGRA);
    }

    // A picture already in 4:2:0 needs no conversion for a software encoder unless its size
    // differs; a hardware encoder still needs the upload done in scale().
    libav::FramePtr convert(const PlanarFrame& picture) {
        const bool crops = cropsToSize(picture.width(), picture.height());
        if (!hardware && crops) {
            // The clone refers to the same planes without copying them, yet has its own fields, so
            // the size set here and the time and type set in send() leave the caller's frame
            // unchanged.
            libav::FramePtr shared(av_frame_clone(picture.avFrame()));
            if (!shared) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_frame_clone"));
            shared->width = settings.width;  // the planes stay; the last odd column and row are left out
            shared->height = settings.height;
            return shared;
        }
        const AVFrame* frame = picture.avFrame();
        return scale(frame->data, frame->linesize, crops ? settings.width : picture.width(),
                     crops ? settings.height : picture.height(), AV_PIX_FMT_YUV420P);
    }

    // Scales and converts a picture to the encoder's size and pixel format (a hardware surface
    // for a hardware encoder). YUV sources keep their values: both sides use the same matrix.
    libav::FramePtr scale(const uint8_t* const source[], const int strides[], int width, int height,
                          AVPixelFormat sourceFormat) {
        const AVPixelFormat target = hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        // sws_getCachedContext() returns the same context while the parameters match, otherwise it
        // frees it and makes another. Ownership is therefore released first and taken back from
        // the result; keeping the old pointer could free it twice.
        SwsContext* cached = sws_getCachedContext(scaler.release(), width, height, sourceFormat, settings.width,
                                                  settings.height, target, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scaler.reset(cached);
        if (!scaler) throw LibavError(AVERROR(EINVAL), QStringLiteral("Converting video frames"));
        const int* coefficients = sws_getCoefficients(matrix());
        const bool fromRgb = sourceFormat == AV_PIX_FMT_BGRA;
        // BGRA comes in as full range (1), YUV as limited range (0), and the result is limited,
        // matching the context's color_range. The last three values are neutral: no brightness
        // change, and contrast and saturation of 1.0 in 16.16.
        sws_setColorspaceDetails(scaler.get(), fromRgb ? sws_getCoefficients(SWS_CS_DEFAULT) : coefficients,
                                 fromRgb ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
        auto yuv = libav::makeFrame();
        yuv->format = target;
        yuv->width = settings.width;
        yuv->height = settings.height;
        libav::check(av_frame_get_buffer(yuv.get(), 0), "Converting video frames");
        sws_scale(scaler.get(), source, strides, 0, height, yuv->data, yuv->linesize);
        if (!hardware) return yuv;
        // The encoder accepts only surfaces from its own pool, so one is taken from there and the
        // NV12 picture is copied into it.
        auto surface = libav::makeFrame();
        libav::check(av_hwframe_get_buffer(context->hw_frames_ctx, surface.get(), 0), "Uploading a frame");
        libav::check(av_hwframe_transfer_data(surface.get(), yuv.get(), 0), "Uploading a frame");
        return surface;
    }

    // Settles the frame's timestamp, sends it and drains at once, so that the next send finds room
    // in the encoder.
    void send(libav::FramePtr picture, const MediaTime& presentationTime, bool forceKeyFrame) {
        std::int64_t pts = streamTimeFromMedia(presentationTime, kTimeBase);
        // A frame without a time follows the previous one by a frame duration, at least one tick;
        // the first starts at 0. At 30 frames per second that gives 0, 3000, 6000.
        if (pts == AV_NOPTS_VALUE) pts = lastPts == AV_NOPTS_VALUE ? 0 : lastPts + std::max<std::int64_t>(frameDuration, 1);
        // A repeated or earlier time is moved just past the last one: 3000 after 3000 becomes
        // 3001. The frame is kept, slightly shifted.
        if (lastPts != AV_NOPTS_VALUE && pts <= lastPts) pts = lastPts + 1;  // encoders need rising times
        if (settings.expectedFrameRate <= 0 && lastPts != AV_NOPTS_VALUE) frameDuration = pts - lastPts;
        lastPts = pts;
        picture->pts = pts;
        // NONE leaves the choice to the encoder. It is set each time because a cloned frame
        // carries the type it had in its source.
        picture->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        libav::check(avcodec_send_frame(context.get(), picture.get()), "Encoding video");
        ++pendingFrames;
        drain();
    }

    // Takes packets until the encoder wants more input (EAGAIN) or is empty after the flush (EOF);
    // neither is an error. One frame may yield no packet, and the flush may yield many.
    void drain() {
        for (;;) {
            const int received = avcodec_receive_packet(context.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            libav::check(received, "Encoding video");
            // Clamped so that the count stays at zero or above whatever number of packets an
            // encoder gives out.
            pendingFrames = std::max(0, pendingFrames - 1);
            // Fills in a length only where the encoder states none. Without an expected frame rate
            // it is unknown until a second frame is sent.
            if (packet->duration <= 0 && frameDuration > 0) packet->duration = frameDuration;
            MediaSample sample;
            sample.format = format;
            // Packets arrive in decode order, so with B-frames the presentation times may go back
            // and forth while the decode times rise.
            sample.presentationTime = mediaTimeFromStream(packet->pts, context->time_base);
            sample.decodeTime = mediaTimeFromStream(packet->dts, context->time_base);
            if (packet->duration > 0) sample.duration = mediaTimeFromStream(packet->duration, context->time_base);
            sample.isKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            libav::PacketPtr owned = libav::makePacket();
            // Moves the data into the sample's own packet and leaves the shared one blank for the
            // next receive, so the receiver may keep the sample after this call.
            av_packet_move_ref(owned.get(), packet.get());
            sample.packet = std::shared_ptr<const AVPacket>(owned.release(), libav::releaseConstPacket);
            output(std::move(sample));
        }
    }
};

CompressionSession::CompressionSession() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as std::unique_ptr needs to delete it. Nothing is
// flushed.
CompressionSession::~CompressionSession() = default;

std::unique_ptr<CompressionSession> CompressionSession::create(const Settings& settings, Hardware hardware,
                                                               Output output) {
    // Checked before the rounding below, which would otherwise turn a zero or negative size into
    // 2.
    if (settings.width <= 0 || settings.height <= 0) {
        throw LibavError(AVERROR(EINVAL), QStringLiteral("Opening a video encoder of size %1x%2")
                                              .arg(settings.width)
                                              .arg(settings.height));
    }
    std::unique_ptr<CompressionSession> session(new CompressionSession());
    session->impl_->settings = settings;
    // The encoders need even sizes for 4:2:0: an odd side loses its last column or row (as the
    // export session's canvas does), so 853 x 481 pictures are written as 852 x 480.
    session->impl_->settings.width = std::max(2, settings.width - (settings.width & 1));
    // `& 1` is 1 for odd sizes: 481 becomes 480. A side of 1 would become 0 and is raised to 2;
    // such a picture is then scaled up, not cropped.
    session->impl_->settings.height = std::max(2, settings.height - (settings.height & 1));
    session->impl_->output = std::move(output);
    // Opens with the evened size stored above. If it throws, the unique_ptr destroys the
    // half-built session.
    session->impl_->open(hardware);
    return session;
}

void CompressionSession::encodeFrame(const Frame& frame, const MediaTime& presentationTime, bool forceKeyFrame) {
    Impl& d = *impl_;
    // After completeFrames() the encoder has been told that the stream ended and takes no more
    // frames, so this is refused before any conversion work.
    if (d.completed) throw LibavError(AVERROR_EOF, QStringLiteral("Encoding video after the end"));
    if (frame.isNull()) throw LibavError(AVERROR(EINVAL), QStringLiteral("Encoding an empty video frame"));
    d.send(d.convert(frame), presentationTime, forceKeyFrame);
}

void CompressionSession::encodeFrame(const PlanarFrame& frame, const MediaTime& presentationTime, bool forceKeyFrame) {
    Impl& d = *impl_;
    if (d.completed) throw LibavError(AVERROR_EOF, QStringLiteral("Encoding video after the end"));
    if (frame.isNull()) throw LibavError(AVERROR(EINVAL), QStringLiteral("Encoding an empty video frame"));
    d.send(d.convert(frame), presentationTime, forceKeyFrame);
}

void CompressionSession::completeFrames() {
    Impl& d = *impl_;
    if (d.completed) return;
    // Set before the flush, so that a flush that throws is not repeated by a second call, which
    // simply returns.
    d.completed = true;
    // A null frame tells the encoder that no more input follows; drain() then gets all the frames
    // it held back.
    libav::check(avcodec_send_frame(d.context.get(), nullptr), "Encoding video");
    d.drain();
}

int CompressionSession::pendingFrames() const { return impl_->pendingFrames; }
const std::shared_ptr<const SampleFormat>& CompressionSession::format() const { return impl_->format; }
QString CompressionSession::encoderName() const { return impl_->encoderName; }
bool CompressionSession::isHardware() const { return impl_->hardware; }
// The size in here is the evened one in use, which can differ from what was passed to create().
const CompressionSession::Settings& CompressionSession::settings() const { return impl_->settings; }

}  // namespace kivo
