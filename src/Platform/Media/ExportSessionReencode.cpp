// Re-encoding exports: every window decoded, pictures rendered into the canvas (or scaled),
// audio made one continuous stream, then encoded and written.

#include "Platform/Media/ExportSessionOutput.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Media/PresentationOrder.h"
#include "Platform/Media/SoundConverter.h"
#include "Platform/Media/SoundLayout.h"
#include "Platform/Media/VideoColour.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace kivo::exportdetail {

namespace {

// ----------------------------------------------------------------------------------------------
// Decoding one window of a source stream

class SegmentDecoder {
public:
    SegmentDecoder(const Job& job, const CompositionSegment& segment)
        : job_(job), segment_(segment), cancelled_(job.cancellation) {
        openSource();
        origin_ = presentationOrigin(format_->get());
        pictures_ = stream_->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) {
            throw PlatformError(PlatformErrorCode::exportNoDecoder, QStringLiteral("No decoder for a stream of ") + segment.sourcePath);
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
        check(avcodec_parameters_to_context(decoder_.get(), stream_->codecpar), "decoder parameters");
        decoder_->pkt_timebase = stream_->time_base;
        decoder_->thread_count = decoderThreads();
        check(avcodec_open2(decoder_.get(), codec, nullptr), "open a decoder");
        packet_ = makePacket();

        // From the key frame at or before the window's start; earlier frames are dropped by the
        // readers. A file that cannot seek is read from its beginning: opened anew, since a failed
        // seek may leave the demuxer anywhere (where the sound would be read from the wrong place).
        if (segment.sourceStart > 0) {
            const int64_t target =
                static_cast<int64_t>(std::floor((segment.sourceStart + origin_) / av_q2d(stream_->time_base)));
            if (seekToKeyFrame(format_->get(), segment.streamIndex, target) < 0) openSource();
            avcodec_flush_buffers(decoder_.get());
            times_.flushed();
        }
    }

    AVCodecContext* decoder() const { return decoder_.get(); }
    AVStream* stream() const { return stream_; }
    // Where the stream's own data ends, in seconds from the presentation origin: its stated
    // length (a transport stream's sound: where its packets end), else where its packets end (a sound that stops before the picture in a file whose
    // tracks state no length), else the file's. Read on a handle of its own: the decoder's read
    // position stays.
    double ownEnd() const {
        const bool transport = isTransportStream(format_->get());
        if (const auto stated = statedEnd(format_->get(), segment_.streamIndex); stated && !transport) return *stated;
        InputFile file = openWatched(segment_.sourcePath, cancelled_);
        // A transport stream's sound states the start of its last packet group as its end.
        const double end = transport ? playedEnd(file.get(), segment_.streamIndex)
                                     : kivo::libav::ownEnd(file.get(), segment_.streamIndex);
        if (file.isCancelled()) throw CancellationError();
        return end;
    }
    const CompositionSegment& segment() const { return segment_; }

    // Source time of a decoded frame, in seconds from the presentation origin.
    double frameTime(const AVFrame* frame) {
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame->pts;
        if (ts == AV_NOPTS_VALUE) return lastTime_ + guessedFrameDuration();
        lastTime_ = seconds(ts, stream_->time_base) - origin_;
        return lastTime_;
    }

    // The next decoded frame, or null at the end of the stream. Only the end of the file ends the
    // stream, and only when the file holds the stream's data up to the window's end: any other
    // failed read fails the export, the file's data stopping short of the window included. A
    // damaged packet is skipped whichever call the decoder reports it from, so what a run decides
    // does not hang on the decoder's threads (on frame threads the report comes packets later).
    FramePtr next() {
        FramePtr frame = makeFrame();
        for (;;) {
            if (cancelled_ && cancelled_->isCancelled()) throw CancellationError();
            const int received = avcodec_receive_frame(decoder_.get(), frame.get());
            if (received >= 0) {
                if (pictures_) times_.received(*frame);
                return frame;
            }
            if (received == AVERROR_EOF) return nullptr;
            if (received != AVERROR(EAGAIN)) {
                if (!isDamagedPacket(received)) fail(received, "decode");
                continue;
            }
            if (flushed_) return nullptr;
            const int read = readSourcePacket(job_, format_->get(), packet_.get(), segment_.sourcePath,
                                              segment_.streamIndex, packetsRead_);
            if (read == AVERROR_EOF) {
                checkDataReaches(format_->get(), segment_.streamIndex, origin_, segment_.sourceStart + segment_.duration,
                                 segment_.sourcePath);
                flushed_ = true;
                const int sent = avcodec_send_packet(decoder_.get(), nullptr);
                if (sent < 0 && !isDamagedPacket(sent)) fail(sent, "decode");
                continue;
            }
            fail(read, "read the source");
            if (packet_->stream_index == segment_.streamIndex) {
                if (pictures_) times_.sent(*packet_);
                const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
                if (sent < 0 && !isDamagedPacket(sent)) fail(sent, "decode");
            }
            av_packet_unref(packet_.get());
        }
    }

private:
    void openSource() {
        format_.emplace(openWatched(segment_.sourcePath, cancelled_));
        if (segment_.streamIndex < 0 || segment_.streamIndex >= static_cast<int>((*format_)->nb_streams)) {
            throw PlatformError(PlatformErrorCode::exportNoStream, QStringLiteral("The source has no such stream: ") + segment_.sourcePath);
        }
        stream_ = (*format_)->streams[segment_.streamIndex];
        for (unsigned i = 0; i < (*format_)->nb_streams; ++i) {
            if (static_cast<int>(i) != segment_.streamIndex) (*format_)->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    // A failed read or decode names the source and its stream.
    void fail(int result, const char* context) const {
        checkSource(result, context, segment_.sourcePath, segment_.streamIndex);
    }

    double guessedFrameDuration() const {
        const AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
        return rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
    }

    const Job& job_;
    CompositionSegment segment_;
    std::shared_ptr<CancellationState> cancelled_;
    std::optional<InputFile> format_;
    AVStream* stream_ = nullptr;
    CodecContextPtr decoder_;
    PacketPtr packet_;
    // A picture's times (sound keeps the decoder's: its frames need not follow its packets one
    // for one).
    DecodedPictureTimes times_;
    bool pictures_ = false;
    double origin_ = 0;
    double lastTime_ = 0;
    bool flushed_ = false;
    int64_t packetsRead_ = 0;
};

// ----------------------------------------------------------------------------------------------
// Pictures: a filter graph (PictureFilter) per (window, transform) that turns a source frame into
// the output's

// The filter chain that draws a w0 x h0 picture through `transform` onto a black canvas.
// Returns an empty chain when nothing of the picture lands on the canvas. Transforms are taken as
// quarter turns and mirrors with a scale (the nearest such for any other).
std::string placementChain(int w0, int h0, const QTransform& transform, QSize canvas,
                           const std::string& pixelFormat = "yuv420p") {
    const double a = transform.m11(), b = transform.m12(), c = transform.m21(), d = transform.m22();
    const bool swap = std::abs(b) + std::abs(c) > std::abs(a) + std::abs(d);
    const QRectF mapped = transform.mapRect(QRectF(0, 0, w0, h0));
    std::string chain;
    int width = 0;
    int height = 0;
    if (!swap) {
        width = static_cast<int>(std::lround(w0 * std::abs(a)));
        height = static_cast<int>(std::lround(h0 * std::abs(d)));
        if (width < 1 || height < 1) return {};
        chain = "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic";
        if (a < 0) chain += ",hflip";
        if (d < 0) chain += ",vflip";
    } else {
        // x' = c y, y' = b x: scale, then transpose (x' = y, y' = x), then mirror as the signs say.
        const int preWidth = static_cast<int>(std::lround(w0 * std::abs(b)));
        const int preHeight = static_cast<int>(std::lround(h0 * std::abs(c)));
        if (preWidth < 1 || preHeight < 1) return {};
        chain = "scale=" + std::to_string(preWidth) + ":" + std::to_string(preHeight) + ":flags=bicubic,transpose=0";
        if (c < 0) chain += ",hflip";
        if (b < 0) chain += ",vflip";
        width = preHeight;
        height = preWidth;
    }
    const int x = static_cast<int>(std::lround(mapped.left()));
    const int y = static_cast<int>(std::lround(mapped.top()));
    // The part of the picture that lies on the canvas.
    const int left = std::max(0, x), top = std::max(0, y);
    const int right = std::min(canvas.width(), x + width), bottom = std::min(canvas.height(), y + height);
    if (right <= left || bottom <= top) return {};
    if (left != x || top != y || right != x + width || bottom != y + height) {
        chain += ",crop=" + std::to_string(right - left) + ":" + std::to_string(bottom - top) + ":" +
                 std::to_string(left - x) + ":" + std::to_string(top - y) + ":exact=1";
    }
    chain += ",format=" + pixelFormat + ",pad=" + std::to_string(canvas.width()) + ":" + std::to_string(canvas.height()) + ":" +
             std::to_string(left) + ":" + std::to_string(top) + ":color=black,setsar=1";
    return chain;
}

FramePtr blackFrame(QSize size, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    FramePtr frame = makeFrame();
    frame->format = format;
    frame->width = size.width();
    frame->height = size.height();
    check(av_frame_get_buffer(frame.get(), 0), "black frame");
    ptrdiff_t linesizes[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
    check(av_image_fill_black(frame->data, linesizes, format, AVCOL_RANGE_MPEG, size.width(),
                              size.height()),
          "black frame");
    return frame;
}

// ----------------------------------------------------------------------------------------------
// Video: the frames to encode, one at a time

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The next frame with pts in the encoder's time base, or null when the track is done.
    virtual FramePtr next() = 0;
    // Output seconds reached so far.
    virtual double time() const = 0;
};

// The video track rendered into the video composition's canvas at its constant frame rate.
class ComposedVideo final : public VideoSource {
public:
    static constexpr double kHoldLimit = 0.5;  // seconds

    // `colour` is the output's; `sourceColours` each source file's, by path.
    ComposedVideo(const Job& job, const CompositionTrack& track, const VideoComposition& composition,
                  OutputColour colour, std::map<QString, VideoColour> sourceColours)
        : job_(job), track_(track), composition_(composition), colour_(std::move(colour)),
          sourceColours_(std::move(sourceColours)) {
        frameDuration_ = composition.frameDuration();
        const double end = track.endTime();
        // Frames to the end; a stretch under a tenth of a frame past the last whole one is the
        // rounding of the windows' lengths (to 1/600 s), not a picture of its own.
        frameCount_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(end / frameDuration_ - 0.1)));
        black_ = blackFrame(composition.renderSize, colour_.isHdr() ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    }

    FramePtr next() override {
        if (index_ >= frameCount_) return nullptr;
        const double t = static_cast<double>(index_) * frameDuration_;
        FramePtr picture = pictureAt(t);
        FramePtr frame = makeFrame();
        check(av_frame_ref(frame.get(), picture ? picture.get() : black_.get()), "av_frame_ref");
        frame->pts = index_++;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        return frame;
    }

    double time() const override { return static_cast<double>(index_) * frameDuration_; }

private:
    // The canvas picture for the output frame from time t, or null for black. The frame shows the
    // window and instruction its middle lies in: a window whose length is not a whole number of
    // frames (a 29.97 fps clip at 30, a length rounded to 1/600 s) gives its first or last
    // picture no second frame at a cut. The first window shows in the first frame however short
    // it is.
    FramePtr pictureAt(double start) {
        double t = start + frameDuration_ / 2;
        if (decoderSegment_ < 0 && segmentAt(start) >= 0 && segmentAt(start) != segmentAt(t)) t = start;
        int segmentIndex = segmentAt(t);
        // A short empty stretch right after a window (a video track a little shorter than the
        // window asked for) keeps that window's last picture rather than flashing black, and so
        // does the rest of an instruction that began over that window (a clip whose sound runs
        // on after its picture: the picture waits for the sound).
        if (segmentIndex < 0 && decoderSegment_ >= 0) {
            const double windowEnd = track_.segments[decoderSegment_].timelineEnd();
            const int instruction = instructionAt(t);
            const bool sameInstruction = instruction >= 0 && instruction == instructionAt(windowEnd - frameDuration_ / 2);
            if (t >= windowEnd - 1e-6 && (t < windowEnd + kHoldLimit || sameInstruction)) segmentIndex = decoderSegment_;
        }
        if (segmentIndex < 0) return nullptr;
        const CompositionSegment& segment = track_.segments[segmentIndex];
        if (segmentIndex != decoderSegment_) {
            decoder_ = std::make_unique<SegmentDecoder>(job_, segment);
            decoderSegment_ = segmentIndex;
            current_.reset();
            upcoming_.reset();
            upcomingLoaded_ = false;
            ++frameSerial_;
        }
        // The source frame on show at the frame's start: the latest one whose time has come, with
        // a quarter of an output frame's leeway for rounding; frames before it are dropped.
        const double sourceTime =
            std::clamp(segment.sourceStart + (start - segment.timelineStart), segment.sourceStart,
                       segment.sourceStart + segment.duration - 1e-6);
        const double leeway = frameDuration_ / 4;
        if (!upcomingLoaded_) {
            upcoming_ = decoder_->next();
            upcomingLoaded_ = true;
        }
        while (upcoming_ && decoder_->frameTime(upcoming_.get()) <= sourceTime + leeway) {
            current_ = std::move(upcoming_);
            upcoming_ = decoder_->next();
            ++frameSerial_;
        }
        if (!current_ && upcoming_) {  // the stream starts after the window: show its first frame
            current_ = std::move(upcoming_);
            upcoming_ = decoder_->next();
            ++frameSerial_;
        }
        if (!current_) return nullptr;

        const int instructionIndex = instructionAt(t);
        const QTransform transform =
            instructionIndex >= 0 ? composition_.instructions[instructionIndex].layerTransform : QTransform();
        if (renderedSerial_ == frameSerial_ && renderedInstruction_ == instructionIndex && rendered_ !=nullptr) {
            return cloneRendered();
        }
        if (!filter_ || filterSegment_ != segmentIndex || filterInstruction_ != instructionIndex ||
            !filter_->accepts(current_.get())) {
            const std::string placed = placementChain(current_->width, current_->height, transform,
                                                      composition_.renderSize, colour_.pixelFormat().toStdString());
            // A clip of another colour than the output's is converted first (an HDR clip
            // tone-mapped among SDR ones).
            const auto source = sourceColours_.find(segment.sourcePath);
            const std::string chain =
                placed.empty() || source == sourceColours_.end()
                    ? placed
                    : colour_.inputFilter(source->second).toStdString() + placed;
            filter_.reset();
            if (!chain.empty()) filter_ = std::make_unique<PictureFilter>(current_.get(), decoder_->stream()->time_base, chain);
            filterSegment_ = segmentIndex;
            filterInstruction_ = instructionIndex;
        }
        rendered_ = filter_ ? filter_->run(current_.get()) : nullptr;
        renderedSerial_ = frameSerial_;
        renderedInstruction_ = instructionIndex;
        return cloneRendered();
    }

    FramePtr cloneRendered() const {
        if (!rendered_) return nullptr;
        FramePtr copy = makeFrame();
        check(av_frame_ref(copy.get(), rendered_.get()), "av_frame_ref");
        return copy;
    }

    int segmentAt(double t) const {
        const double epsilon = 1e-6;
        for (size_t i = 0; i < track_.segments.size(); ++i) {
            const auto& s = track_.segments[i];
            if (t + epsilon >= s.timelineStart && t < s.timelineEnd() - epsilon) return static_cast<int>(i);
        }
        return -1;
    }

    int instructionAt(double t) const {
        const double epsilon = 1e-6;
        for (size_t i = 0; i < composition_.instructions.size(); ++i) {
            const auto& s = composition_.instructions[i];
            if (t + epsilon >= s.timelineStart && t < s.timelineStart + s.duration - epsilon) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    const Job& job_;
    const CompositionTrack& track_;
    const VideoComposition& composition_;
    OutputColour colour_;
    std::map<QString, VideoColour> sourceColours_;
    double frameDuration_ = 1.0 / 30;
    int64_t frameCount_ = 0;
    int64_t index_ = 0;
    FramePtr black_;

    std::unique_ptr<SegmentDecoder> decoder_;
    int decoderSegment_ = -1;
    FramePtr current_;
    FramePtr upcoming_;
    bool upcomingLoaded_ = false;
    uint64_t frameSerial_ = 0;

    std::unique_ptr<PictureFilter> filter_;
    int filterSegment_ = -1;
    int filterInstruction_ = -2;
    FramePtr rendered_;
    uint64_t renderedSerial_ = 0;
    int renderedInstruction_ = -2;
};

// The video track's frames with their own timing, scaled to `size` (stored orientation).
class NaturalVideo final : public VideoSource {
public:
    static constexpr AVRational kTimeBase{1, 90000};

    // `sampleAspect`: the shape of the output's pixels (the source's when its stored size is kept).
    NaturalVideo(const Job& job, const CompositionTrack& track, QSize size, AVRational sampleAspect)
        : job_(job), track_(track), size_(size), sampleAspect_(sampleAspect) {}

    FramePtr next() override {
        for (;;) {
            if (segmentIndex_ >= track_.segments.size()) return nullptr;
            const CompositionSegment& segment = track_.segments[segmentIndex_];
            if (!decoder_) {
                decoder_ = std::make_unique<SegmentDecoder>(job_, segment);
                filter_.reset();
                pending_ = decoder_->next();
                first_ = true;
            }
            FramePtr frame = takeFrame(segment);
            if (!frame) {
                decoder_.reset();
                ++segmentIndex_;
                continue;
            }
            return frame;
        }
    }

    double time() const override { return time_; }

private:
    FramePtr takeFrame(const CompositionSegment& segment) {
        const double leeway = 1e-4;
        if (first_) {
            // The frame on show at the window's start: drop the ones before it.
            FramePtr chosen;
            while (pending_ && decoder_->frameTime(pending_.get()) <= segment.sourceStart + leeway) {
                chosen = std::move(pending_);
                pending_ = decoder_->next();
            }
            first_ = false;
            if (chosen) return emitFrame(std::move(chosen), segment.timelineStart);
        }
        if (!pending_) return nullptr;
        const double sourceTime = decoder_->frameTime(pending_.get());
        if (sourceTime >= segment.sourceStart + segment.duration - leeway) return nullptr;
        FramePtr frame = std::move(pending_);
        pending_ = decoder_->next();
        return emitFrame(std::move(frame), segment.timelineStart + std::max(0.0, sourceTime - segment.sourceStart));
    }

    FramePtr emitFrame(FramePtr frame, double outputTime) {
        if (!filter_ || !filter_->accepts(frame.get())) {
            const bool square = sampleAspect_.num == sampleAspect_.den;
            const std::string chain =
                "scale=" + std::to_string(size_.width()) + ":" + std::to_string(size_.height()) +
                ":flags=bicubic,format=yuv420p,setsar=" +
                (square ? std::string("1") : std::to_string(sampleAspect_.num) + '/' + std::to_string(sampleAspect_.den));
            filter_ = std::make_unique<PictureFilter>(frame.get(), decoder_->stream()->time_base, chain);
        }
        FramePtr out = filter_->run(frame.get());
        int64_t pts = static_cast<int64_t>(std::llround(outputTime / av_q2d(kTimeBase)));
        if (pts <= lastPts_) pts = lastPts_ + 1;
        lastPts_ = pts;
        out->pts = pts;
        out->pict_type = AV_PICTURE_TYPE_NONE;
        time_ = outputTime;
        return out;
    }

    const Job& job_;
    const CompositionTrack& track_;
    QSize size_;
    AVRational sampleAspect_;
    size_t segmentIndex_ = 0;
    std::unique_ptr<SegmentDecoder> decoder_;
    std::unique_ptr<PictureFilter> filter_;
    FramePtr pending_;
    bool first_ = true;
    int64_t lastPts_ = std::numeric_limits<int64_t>::min();
    double time_ = 0;
};

// ----------------------------------------------------------------------------------------------
// Audio: the track as one continuous stream, silence where it is empty

class ComposedAudio {
public:
    ComposedAudio(const Job& job, const CompositionTrack& track, int sampleRate, const AVChannelLayout& layout,
                  double totalSeconds)
        : job_(job), track_(track), rate_(sampleRate), converter_(layout, AV_SAMPLE_FMT_FLTP, sampleRate) {
        check(av_channel_layout_copy(&layout_, &layout), "channel layout");
        totalSamples_ = static_cast<int64_t>(std::llround(totalSeconds * rate_));
        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, layout_.nb_channels, 4096));
        if (!fifo_) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_audio_fifo_alloc"));
    }
    ~ComposedAudio() {
        av_channel_layout_uninit(&layout_);
    }
    ComposedAudio(const ComposedAudio&) = delete;
    ComposedAudio& operator=(const ComposedAudio&) = delete;

    // The next `frameSize` samples (fewer at the end) as a frame with pts in samples, or null.
    FramePtr next(int frameSize) {
        if (emitted_ >= totalSamples_) return nullptr;
        const int wanted = static_cast<int>(std::min<int64_t>(frameSize, totalSamples_ - emitted_));
        fill(wanted);
        const int available = std::min(wanted, av_audio_fifo_size(fifo_.get()));
        if (available <= 0) return nullptr;
        FramePtr frame = makeFrame();
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = rate_;
        frame->nb_samples = available;
        check(av_channel_layout_copy(&frame->ch_layout, &layout_), "channel layout");
        check(av_frame_get_buffer(frame.get(), 0), "audio frame");
        // Through the extended planes: a frame keeps only its first eight in `data`.
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->extended_data), available) < available) {
            throw LibavError(AVERROR_BUG, QStringLiteral("audio buffer"));
        }
        frame->pts = emitted_;
        emitted_ += available;
        return frame;
    }

    double time() const { return static_cast<double>(emitted_) / rate_; }

private:
    int64_t written() const { return emitted_ + av_audio_fifo_size(fifo_.get()); }

    void fill(int wanted) {
        while (av_audio_fifo_size(fifo_.get()) < wanted && written() < totalSamples_) {
            job_.checkCancelled();
            if (segmentIndex_ >= track_.segments.size()) {
                pushSilence(std::min<int64_t>(totalSamples_ - written(), 4096));
                continue;
            }
            const CompositionSegment& segment = track_.segments[segmentIndex_];
            const int64_t segmentStart = static_cast<int64_t>(std::llround(segment.timelineStart * rate_));
            const int64_t segmentEnd =
                std::min(totalSamples_, static_cast<int64_t>(std::llround(segment.timelineEnd() * rate_)));
            if (written() < segmentStart) {
                pushSilence(std::min<int64_t>(segmentStart - written(), 4096));
                continue;
            }
            if (written() >= segmentEnd || !decodeInto(segment, segmentStart, segmentEnd)) {
                closeSegment();
            }
        }
    }

    // Decodes one more frame of the segment into the buffer; false when the segment is done.
    // The converter follows the decoder's layout and rate frame by frame; at the segment's end
    // it gives up what it still holds, so the segment's sound runs on to its last sample.
    bool decodeInto(const CompositionSegment& segment, int64_t segmentStart, int64_t segmentEnd) {
        if (!decoder_) {
            decoder_ = std::make_unique<SegmentDecoder>(job_, segment);
            converter_.reset();
            position_.reset();
        }
        FramePtr frame = decoder_->next();
        FramePtr converted = converter_.convert(frame.get());
        if (!frame) {
            if (converted && position_) place(converted.get(), segmentEnd);
            return false;
        }
        // Where these samples belong on the timeline: the first frame of the window by its
        // time (less what the converter holds back), the rest straight after.
        if (!position_) {
            const double sourceTime = decoder_->frameTime(frame.get());
            position_ = segmentStart + static_cast<int64_t>(std::llround((sourceTime - segment.sourceStart) * rate_));
        }
        if (converted) place(converted.get(), segmentEnd);
        return *position_ < segmentEnd;
    }

    // A window of a source whose sound runs into it, whose reading ended before the window
    // without any of that sound, would be written as silence: the export fails instead, naming
    // the source. (Sound that starts after the window, or ends before it, leaves it silent.)
    void requireSoundPlaced(const CompositionSegment& segment) const {
        constexpr double kAudible = 0.1;  // seconds
        if (placedFromSource_ > 0 || segment.duration < kAudible || !decoder_) return;
        const int64_t segmentStart = static_cast<int64_t>(std::llround(segment.timelineStart * rate_));
        if (position_ && *position_ > segmentStart) return;  // the sound reached the window later
        if (decoder_->ownEnd() <= segment.sourceStart + kAudible) return;  // the sound ended before
        const QString context =
            QStringLiteral("read the sound: nothing was read from %1 s on").arg(segment.sourceStart, 0, 'f', 3);
        try {
            checkSource(AVERROR_INVALIDDATA, context.toUtf8().constData(), segment.sourcePath, segment.streamIndex);
        } catch (Error& error) {
            // The window says it in words; the log keeps the path and libav's code.
            error.setReason(unreadableReason(segment.sourcePath, QStringLiteral("its sound (stream %1) gives nothing from %2 s on")
                                                                     .arg(segment.streamIndex)
                                                                     .arg(segment.sourceStart, 0, 'f', 1)));
            throw;
        }
    }

    // Puts converted samples at the segment's current position: what lies before the buffer's
    // end is dropped, a gap before them is filled with silence, what lies past the segment's end
    // is dropped.
    void place(AVFrame* converted, int64_t segmentEnd) {
        const int count = converted->nb_samples;
        int64_t start = *position_;
        *position_ += count;
        int offset = 0;
        int length = count;
        if (start < written()) {
            const int64_t skip = std::min<int64_t>(written() - start, count);
            offset += static_cast<int>(skip);
            length -= static_cast<int>(skip);
            start += skip;
        }
        if (length <= 0) return;
        if (start > written()) pushSilence(start - written());
        length = static_cast<int>(std::min<int64_t>(length, std::max<int64_t>(0, segmentEnd - start)));
        if (length <= 0) return;
        placedFromSource_ += length;
        std::vector<uint8_t*> pointers(layout_.nb_channels);
        for (size_t i = 0; i < pointers.size(); ++i) {
            pointers[i] = converted->extended_data[i] + static_cast<size_t>(offset) * sizeof(float);
        }
        if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(pointers.data()), length) < length) {
            throw LibavError(AVERROR(ENOMEM), QStringLiteral("audio buffer"));
        }
    }

    void closeSegment() {
        if (segmentIndex_ < track_.segments.size()) requireSoundPlaced(track_.segments[segmentIndex_]);
        placedFromSource_ = 0;
        decoder_.reset();
        converter_.reset();
        position_.reset();
        ++segmentIndex_;
    }

    void pushSilence(int64_t count) {
        while (count > 0) {
            const int chunk = static_cast<int>(std::min<int64_t>(count, 4096));
            std::vector<float> zeros(chunk, 0.0f);
            std::vector<void*> pointers(layout_.nb_channels, zeros.data());
            if (av_audio_fifo_write(fifo_.get(), pointers.data(), chunk) < chunk) {
                throw LibavError(AVERROR(ENOMEM), QStringLiteral("audio buffer"));
            }
            count -= chunk;
        }
    }

    const Job& job_;
    const CompositionTrack& track_;
    int rate_;
    AVChannelLayout layout_{};
    int64_t totalSamples_ = 0;
    int64_t emitted_ = 0;
    AudioFifoPtr fifo_;
    size_t segmentIndex_ = 0;
    std::unique_ptr<SegmentDecoder> decoder_;
    SoundConverter converter_;
    std::optional<int64_t> position_;
    int64_t placedFromSource_ = 0;  // samples of the current segment's source written so far
};

// ----------------------------------------------------------------------------------------------
// Encoding

class Encoder {
public:
    Encoder(CodecContextPtr context, AVStream* stream) : context_(std::move(context)), stream_(stream) {
        packet_ = makePacket();
    }
    AVCodecContext* context() const { return context_.get(); }

    // Sends a frame (null flushes) and writes every packet that comes out.
    void encode(const AVFrame* frame, Muxer& muxer) {
        check(avcodec_send_frame(context_.get(), frame), "encode");
        for (;;) {
            const int received = avcodec_receive_packet(context_.get(), packet_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            check(received, "encode");
            av_packet_rescale_ts(packet_.get(), context_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            muxer.write(packet_.get());
        }
    }

private:
    CodecContextPtr context_;
    AVStream* stream_;
    PacketPtr packet_;
};

struct SourceFacts {
    int width = 0;
    int height = 0;
    AVRational sampleAspect{1, 1};  // the stored pixels' shape; square when the file gives none
    AVRational frameRate{0, 1};
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    int sampleRate = 0;
    AVChannelLayout layout{};
    std::string language;  // the sound's "language" tag, empty without one
    bool isDefault = false;
};

SourceFacts readFacts(const CompositionSegment& segment, const std::shared_ptr<CancellationState>& cancelled) {
    SourceFacts facts;
    auto format = openWatched(segment.sourcePath, cancelled);
    if (segment.streamIndex < 0 || segment.streamIndex >= static_cast<int>(format->nb_streams)) return facts;
    const AVStream* stream = format->streams[segment.streamIndex];
    const AVCodecParameters* par = stream->codecpar;
    facts.width = par->width;
    facts.height = par->height;
    const PixelShape shape = shownPixelShape(stream);
    facts.sampleAspect = AVRational{shape.num, shape.den};
    facts.frameRate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    facts.primaries = par->color_primaries;
    facts.transfer = par->color_trc;
    facts.colorSpace = par->color_space;
    facts.sampleRate = par->sample_rate;
    if (par->ch_layout.nb_channels > 0) {
        // Channels without positions are named, never placed on a low-frequency channel.
        facts.layout = SoundLayout::named(par->ch_layout);
    }
    if (const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0)) {
        facts.language = language->value;
    }
    facts.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    return facts;
}

int aacSampleRate(int rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int r : rates) {
        if (r == rate) return rate;
    }
    return 48000;
}

}  // namespace

namespace {

// The output picture's size and timing: the composition's canvas and frame rate, or the
// source's own (fitted for the HEVC preset).
struct VideoShape {
    QSize size;
    AVRational sampleAspect{1, 1};
    AVRational timeBase{1, 1};
    AVRational frameRate{30, 1};
};

VideoShape videoShape(const Job& job, const SourceFacts& facts, const VideoSettings& settings) {
    VideoShape shape;
    if (job.videoComposition) {
        const VideoComposition& vc = *job.videoComposition;
        if (vc.renderSize.width() < 2 || vc.renderSize.height() < 2) {
            throw PlatformError(PlatformErrorCode::exportTooSmall, QStringLiteral("The render size is too small."));
        }
        shape.size = QSize(vc.renderSize.width() / 2 * 2, vc.renderSize.height() / 2 * 2);
        shape.timeBase = AVRational{std::max(1, vc.frameDurationValue), std::max(1, vc.frameDurationTimescale)};
        shape.frameRate = av_inv_q(shape.timeBase);
        return shape;
    }
    double w = std::max(2, facts.width), h = std::max(2, facts.height);
    if (settings.fit1920x1080) {
        // Scaled anyway: fitted as the picture is shown, with square pixels.
        w *= av_q2d(facts.sampleAspect);
        const double k = std::min({1.0, 1920.0 / std::max(w, h), 1080.0 / std::min(w, h)});
        w *= k;
        h *= k;
    }
    shape.size = QSize(evenDown(w), evenDown(h));
    // The stored size kept: the pixels keep their shape.
    if (!settings.fit1920x1080) shape.sampleAspect = facts.sampleAspect;
    shape.timeBase = NaturalVideo::kTimeBase;
    shape.frameRate = facts.frameRate.num > 0 ? facts.frameRate : AVRational{30, 1};
    return shape;
}

std::unique_ptr<Encoder> openVideoEncoder(const Job& job, const SourceFacts& facts, VideoSettings settings,
                                          const VideoShape& shape, Muxer& muxer, const OutputColour& colour = {}) {
    // A composition wholly of one HDR is written as that HDR: 10-bit HEVC with its metadata.
    if (colour.isHdr()) settings = VideoSettings{"libx265", "fast", settings.crf, "main10", true, settings.fit1920x1080};
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder);
    if (!codec) {
        throw PlatformError(PlatformErrorCode::exportNoEncoder,
                            QStringLiteral("The video encoder %1 is missing.").arg(settings.encoder));
    }
    CodecContextPtr context = openCodecContext(
        codec,
        [&](AVCodecContext* c) {
            c->width = shape.size.width();
            c->height = shape.size.height();
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->sample_aspect_ratio = shape.sampleAspect;
            c->time_base = shape.timeBase;
            c->framerate = shape.frameRate;
            c->gop_size = std::max(1, static_cast<int>(std::lround(2 * av_q2d(shape.frameRate))));
            c->color_primaries = facts.primaries;
            c->color_trc = facts.transfer;
            c->colorspace = facts.colorSpace;
            c->color_range = AVCOL_RANGE_MPEG;
            c->thread_count = 0;
            if (muxer.needsGlobalHeader()) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            av_opt_set(c->priv_data, "preset", settings.preset, 0);
            av_opt_set(c->priv_data, "crf", settings.crf, 0);
            if (settings.profile) av_opt_set(c->priv_data, "profile", settings.profile, 0);
            if (settings.hvc1Tag) {
                c->codec_tag = MKTAG('h', 'v', 'c', '1');
                av_opt_set(c->priv_data, "x265-params", "log-level=error", 0);
            }
            // Clips of unlike colour converted to one: its tags (and an HDR one's depth and metadata).
            if (const QString params = colour.configure(c, QStringLiteral("log-level=error")); !params.isEmpty()) {
                av_opt_set(c->priv_data, "x265-params", params.toUtf8().constData(), 0);
            }
        },
        nullptr, "open the video encoder");
    AVStream* stream = muxer.addStream();
    check(avcodec_parameters_from_context(stream->codecpar, context.get()), "video stream");
    stream->time_base = context->time_base;
    stream->avg_frame_rate = shape.frameRate;
    if (!job.videoComposition) setDisplayMatrix(stream, job.composition->videoTrack().preferredTransform);
    return std::make_unique<Encoder>(std::move(context), stream);
}

std::unique_ptr<Encoder> openAudioEncoder(const Job& job, const CompositionTrack& track, SourceFacts facts,
                                          Muxer& muxer) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw PlatformError(PlatformErrorCode::exportNoEncoder, QStringLiteral("The AAC encoder is missing."));
    // The source's own layout where AAC carries it, else a downmix, said in the log.
    const SoundLayout::Written layout = SoundLayout::forAac(facts.layout);
    if (layout.downmixed) {
        const CompositionSegment& first = track.segments.front();
        Log::system(lcMedia(), QStringLiteral("export %1, stream %2: %3")
                                   .arg(first.sourcePath).arg(first.streamIndex).arg(layout.downmixLine()));
    }
    CodecContextPtr context = openCodecContext(
        codec,
        [&](AVCodecContext* c) {
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->sample_rate = aacSampleRate(facts.sampleRate);
            av_channel_layout_uninit(&c->ch_layout);
            c->ch_layout = layout.layout();
            c->bit_rate = SoundLayout::aacBitRate(c->ch_layout.nb_channels, audioBitRate(job.preset));
            c->time_base = AVRational{1, c->sample_rate};
            if (muxer.needsGlobalHeader()) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        },
        nullptr, "open the audio encoder");
    av_channel_layout_uninit(&facts.layout);
    AVStream* stream = muxer.addStream();
    check(avcodec_parameters_from_context(stream->codecpar, context.get()), "audio stream");
    stream->time_base = context->time_base;
    // The sound keeps the language and default flag of the track it comes from (the track's own
    // language where the composition gives one).
    if (!track.languageCode.isEmpty()) {
        setLanguage(stream, track.languageCode);
    } else if (!facts.language.empty()) {
        av_dict_set(&stream->metadata, "language", facts.language.c_str(), 0);
    }
    if (facts.isDefault) stream->disposition |= AV_DISPOSITION_DEFAULT;
    return std::make_unique<Encoder>(std::move(context), stream);
}

// One written sound track: its samples and its encoder.
struct SoundOutput {
    std::unique_ptr<ComposedAudio> audio;
    std::unique_ptr<Encoder> encoder;
};

// Encodes whichever track is furthest behind until every one has ended; progress is the slowest
// track's time. Each sound track reads its own sources: one that ends early ends only itself.
void encodeInterleaved(const Job& job, double total, VideoSource* video, Encoder* videoEncoder,
                       std::vector<SoundOutput>& sound, Muxer& muxer) {
    bool videoActive = video != nullptr;
    std::vector<bool> soundActive(sound.size(), true);
    const auto anyActive = [&] {
        return videoActive || std::find(soundActive.begin(), soundActive.end(), true) != soundActive.end();
    };
    while (anyActive()) {
        job.checkCancelled();
        // The track behind: the video on a tie, else the first sound track furthest behind.
        int behind = -1;
        double behindTime = videoActive ? video->time() : std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < sound.size(); ++i) {
            if (soundActive[i] && sound[i].audio->time() < behindTime) {
                behind = static_cast<int>(i);
                behindTime = sound[i].audio->time();
            }
        }
        if (behind < 0) {
            FramePtr frame = video->next();
            videoEncoder->encode(frame.get(), muxer);
            videoActive = frame != nullptr;
        } else {
            SoundOutput& output = sound[static_cast<size_t>(behind)];
            const int frameSize = output.encoder->context()->frame_size > 0 ? output.encoder->context()->frame_size : 1024;
            FramePtr frame = output.audio->next(frameSize);
            output.encoder->encode(frame.get(), muxer);
            soundActive[static_cast<size_t>(behind)] = frame != nullptr;
        }
        double reached = total;
        if (videoActive) reached = std::min(reached, video->time());
        for (size_t i = 0; i < sound.size(); ++i) {
            if (soundActive[i]) reached = std::min(reached, sound[i].audio->time());
        }
        if (total > 0) job.progress->store(static_cast<float>(std::clamp(reached / total, 0.0, 0.99)));
    }
}

}  // namespace

void writeReencoded(const Job& job) {
    const Composition& composition = *job.composition;
    const CompositionTrack& videoTrack = composition.videoTrack();
    const bool hasVideo = !videoTrack.segments.empty();
    // Every audio track with something on it, in order.
    std::vector<const CompositionTrack*> soundTracks;
    for (const CompositionTrack& track : composition.audioTracks()) {
        if (!track.segments.empty()) soundTracks.push_back(&track);
    }
    if (!hasVideo && soundTracks.empty()) {
        throw PlatformError(PlatformErrorCode::exportNothing, QStringLiteral("There is nothing to export."));
    }
    const double total = std::max(composition.duration(), hasVideo && job.videoComposition ? videoTrack.endTime() : 0.0);
    const VideoSettings settings = videoSettings(job.preset);

    Muxer muxer(job);
    std::unique_ptr<Encoder> videoEncoder;
    std::unique_ptr<VideoSource> video;
    if (hasVideo) {
        const SourceFacts facts = readFacts(videoTrack.segments.front(), job.cancellation);
        const VideoShape shape = videoShape(job, facts, settings);
        // A composition's clips of unlike colour (HDR among SDR, PQ beside HLG) become one.
        OutputColour colour;
        std::map<QString, VideoColour> sourceColours;
        if (job.videoComposition) {
            std::vector<VideoColour> colours;
            for (const CompositionSegment& segment : videoTrack.segments) {
                auto found = sourceColours.find(segment.sourcePath);
                if (found == sourceColours.end()) {
                    found = sourceColours.emplace(segment.sourcePath, readVideoColour(segment.sourcePath)).first;
                }
                colours.push_back(found->second);
            }
            // Read as players read the output: by the height of the pictures written.
            colour = OutputColour::forSources(colours, shape.size.height());
        }
        videoEncoder = openVideoEncoder(job, facts, settings, shape, muxer, colour);
        if (job.videoComposition) {
            video = std::make_unique<ComposedVideo>(job, videoTrack, *job.videoComposition, colour,
                                                    std::move(sourceColours));
        } else {
            video = std::make_unique<NaturalVideo>(job, videoTrack, shape.size, shape.sampleAspect);
        }
    }
    // Each sound track runs over the whole output, silent where it has nothing (after its own
    // end included).
    std::vector<SoundOutput> sound;
    for (const CompositionTrack* track : soundTracks) {
        SoundOutput output;
        SourceFacts facts = readFacts(track->segments.front(), job.cancellation);
        if (track->isDefault) facts.isDefault = *track->isDefault;
        output.encoder = openAudioEncoder(job, *track, facts, muxer);
        const AVCodecContext* context = output.encoder->context();
        output.audio = std::make_unique<ComposedAudio>(job, *track, context->sample_rate, context->ch_layout, total);
        sound.push_back(std::move(output));
    }

    muxer.open();
    encodeInterleaved(job, total, video.get(), videoEncoder.get(), sound, muxer);
    job.checkCancelled();
    muxer.finish();
}

struct EncodedSoundTrack::State {
    CompositionTrack track;  // what the samples are read from: kept while they are
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<ComposedAudio> audio;
};

EncodedSoundTrack::EncodedSoundTrack(const Job& job, CompositionTrack track, Muxer& muxer, double totalSeconds)
    : state_(std::make_unique<State>()) {
    state_->track = std::move(track);
    const CompositionTrack& kept = state_->track;
    SourceFacts facts = readFacts(kept.segments.front(), job.cancellation);
    if (kept.isDefault) facts.isDefault = *kept.isDefault;
    state_->encoder = openAudioEncoder(job, kept, facts, muxer);
    const AVCodecContext* context = state_->encoder->context();
    state_->audio = std::make_unique<ComposedAudio>(job, kept, context->sample_rate, context->ch_layout, totalSeconds);
}

EncodedSoundTrack::~EncodedSoundTrack() = default;

double EncodedSoundTrack::time() const { return state_->audio->time(); }

bool EncodedSoundTrack::step(Muxer& muxer) {
    const AVCodecContext* context = state_->encoder->context();
    FramePtr frame = state_->audio->next(context->frame_size > 0 ? context->frame_size : 1024);
    state_->encoder->encode(frame.get(), muxer);
    return frame != nullptr;
}

}  // namespace kivo::exportdetail

namespace kivo {

QString videoEncoderName(ExportPreset preset) {
    if (preset == ExportPreset::passthrough) return QStringLiteral("copy");
    return QString::fromLatin1(exportdetail::videoSettings(preset).encoder);
}

}  // namespace kivo
