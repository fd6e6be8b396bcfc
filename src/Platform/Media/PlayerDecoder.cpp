/*
 * Reads a media file packet by packet and hands out its pictures, upright and scaled to BGRA, and
 * its sounds in the requested format, one item per call. Opening picks the streams, opens their
 * decoders and seeks to the start time. Each call then serves the queue of finished items first
 * and reads further packets only when it is empty. At the end of the file the decoders are
 * drained, and the end is reported once both have run dry.
 */
#include "Platform/Media/PlayerDecoder.h"

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/SoundConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

#include <QFileInfo>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

namespace kivo {

namespace {

// The clockwise quarter turn a stream's display matrix asks for.
int displayRotation(const AVStream* stream) {
    // The matrix belongs to the stream, so it is only read here and not freed.
    const auto* matrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return 0;
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise)) return 0;
    // libav gives the angle counter-clockwise, hence the minus sign. It is rounded to the nearest
    // quarter turn: 90 gives -90 here and 270 after the next line, and -88 gives 90.
    int quarter = static_cast<int>(std::lround(-counterClockwise / 90.0)) * 90 % 360;
    if (quarter < 0) quarter += 360;
    return quarter;
}

libav::CodecContextPtr openDecoder(const AVStream* stream, int threads, const QString& name) {
    return libav::openStreamDecoder(stream, threads, QStringLiteral("No decoder for \u201c%1\u201d.").arg(name));
}

}  // namespace

int PlayerDecoder::AudioFormat::bytesPerFrame() const {
    // One sample for each channel: 16-bit stereo has 2 * 2 = 4 bytes.
    return channels * av_get_bytes_per_sample(static_cast<AVSampleFormat>(sampleFormat));
}

struct PlayerDecoder::Impl {
    QString name;
    Settings settings;
    std::optional<libav::InputFile> input;
    // Both stream pointers belong to `input` and are valid only while it is open. `audio` stays
    // null when there is no sound to play.
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    libav::CodecContextPtr videoDecoder;
    libav::CodecContextPtr audioDecoder;
    libav::PacketPtr packet = libav::makePacket();
    libav::FramePtr frame = libav::makeFrame();
    libav::SwsPtr scaler;
    // Follows the decoder's layout and rate frame by frame (made at the first sound).
    std::unique_ptr<libav::SoundConverter> converter;
    int rotation = 0;
    double origin = 0;  // the file's start time: every time handed out is measured from it
    // Stands in for the duration of pictures that carry none; 0 when the frame rate is unknown.
    double frameInterval = 0;
    // Atomic because setMaximumSize() may change the box while another thread is converting
    // pictures. 0 means no limit.
    std::atomic<int> maxWidth{0};
    std::atomic<int> maxHeight{0};
    bool videoDone = false;
    // Starts out true so that a file without usable sound ends with its pictures alone; open()
    // clears it once a sound decoder is there.
    bool audioDone = true;
    // Set when no more packets can be read: from then on next() only empties the decoders.
    bool draining = false;
    // One packet may yield several items or none, so finished ones wait here in the order they
    // were decoded.
    std::deque<Item> ready;

    // With a time base of 1/1000 and an origin of 0.5, a pts of 2500 is 2.0 seconds.
    double secondsOf(std::int64_t pts, const AVStream* stream) const {
        return static_cast<double>(pts) * av_q2d(stream->time_base) - origin;
    }

    void open(const QString& path) {
        name = QFileInfo(path).fileName();
        input.emplace(libav::InputFile::open(path));
        AVFormatContext* format = input->get();
        const int videoIndex = libav::pictureStream(format);
        if (videoIndex < 0) {
            throw PlatformError(PlatformErrorCode::noVideoTrack, QStringLiteral("\u201c%1\u201d has no video track.").arg(name));
        }
        video = format->streams[videoIndex];
        origin = libav::presentationOrigin(format);
        rotation = displayRotation(video);
        const AVRational rate = av_guess_frame_rate(format, video, nullptr);
        // The interval is the inverse of the rate: 25/1 gives 0.04 seconds.
        if (rate.num > 0 && rate.den > 0) frameInterval = av_q2d(av_inv_q(rate));
        videoDecoder = openDecoder(video, settings.decoderThreads, name);

        if (settings.audio) {
            // Passing the picture's index makes libav prefer a sound stream of the same program,
            // in files that hold several.
            const int audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, videoIndex, nullptr, 0);
            if (audioIndex >= 0) {
                try {
                    audio = format->streams[audioIndex];
                    audioDecoder = openDecoder(audio, 1, name);
                    audioDone = false;
                } catch (const Error&) {
                    // A sound we cannot decode leaves the picture playing alone.
                    audio = nullptr;
                    audioDecoder.reset();
                }
            }
        }
        // The demuxer drops packets of discarded streams, so next() does not have to read through
        // them.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVStream* stream = format->streams[i];
            if (stream != video && stream != audio) stream->discard = AVDISCARD_ALL;
        }
        // Comes last, since seeking needs the chosen stream and the origin.
        if (settings.startAt > 0) seekTo(settings.startAt);
    }

    void seekTo(double seconds) {
        // The reverse of secondsOf(): the origin is added back, as the file's own timestamps
        // include it. For 2.0 seconds with an origin of 0.5 and a time base of 1/1000 the
        // timestamp is 2500.
        const double target = seconds + origin;
        const auto timestamp = static_cast<std::int64_t>(std::floor(target / av_q2d(video->time_base)));
        // Backward lands on a key frame at or before the time, since decoding cannot start between
        // key frames. receivePicture() drops the pictures this brings in too early.
        if (av_seek_frame(input->get(), video->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
            // A cancelled read also shows up as a failed seek, so it is told apart before falling
            // back.
            if (input->isCancelled()) throw CancellationError();
            // No index to seek by: read from the start and skip up to the time.
            avformat_seek_file(input->get(), -1, INT64_MIN, 0, 0, 0);
        }
    }

    void makeConverter() {
        // Settings hold a sound format whenever this runs: without one, open() makes no sound
        // decoder.
        const AudioFormat& out = *settings.audio;
        AVChannelLayout outLayout;  // a native layout: it owns nothing
        av_channel_layout_default(&outLayout, out.channels);
        converter = std::make_unique<libav::SoundConverter>(outLayout, static_cast<AVSampleFormat>(out.sampleFormat),
                                                            out.sampleRate);
    }

    // The frame's stored size at its shown shape (its pixel aspect applied).
    QSize shownSize(const AVFrame* source) const {
        return libav::shownPixelShape(video, source).shown(QSize(source->width, source->height));
    }

    Picture toPicture(const AVFrame* source, double time) {
        const bool turned = rotation == 90 || rotation == 270;
        // Pixels that are not square are widened or narrowed to the picture's shown shape here.
        const QSize shown = shownSize(source);
        // The box applies to the picture as shown, after the turn, so the sides are swapped before
        // the scale is worked out.
        const double displayWidth = turned ? shown.height() : shown.width();
        const double displayHeight = turned ? shown.width() : shown.height();
        double scale = 1.0;
        // Read for each picture, so a new box takes effect with the next one converted; pictures
        // already queued keep their size.
        const int boxWidth = maxWidth.load(std::memory_order_relaxed);
        const int boxHeight = maxHeight.load(std::memory_order_relaxed);
        // The 1.0 keeps small pictures from being enlarged. A 1920x1080 picture turned by 90 is
        // shown as 1080x1920; in a 540x540 box the scale is min(1, 0.5, 0.28125), which gives
        // 304x540.
        if (boxWidth > 0 && boxHeight > 0) scale = std::min({1.0, boxWidth / displayWidth, boxHeight / displayHeight});
        const int outWidth = std::max(2, static_cast<int>(std::lround(displayWidth * scale)));
        const int outHeight = std::max(2, static_cast<int>(std::lround(displayHeight * scale)));
        // Scaling comes before turning, so the sides go back to the stored orientation (540x304 in
        // that example) and only the smaller picture has to be rotated.
        const int scaledWidth = turned ? outHeight : outWidth;
        const int scaledHeight = turned ? outWidth : outHeight;

        Frame scaled = libav::scaledToBGRA(scaler, source, scaledWidth, scaledHeight, SWS_BILINEAR);

        Picture picture;
        picture.time = time;
        double duration = source->pkt_duration > 0 ? static_cast<double>(source->pkt_duration) * av_q2d(video->time_base) : 0;
        picture.duration = duration > 0 ? duration : frameInterval;
        if (rotation == 0) {
            picture.frame = std::move(scaled);
            return picture;
        }
        Frame upright(outWidth, outHeight);
        cv::Mat target = upright.mat();
        const int code = rotation == 90 ? cv::ROTATE_90_CLOCKWISE : rotation == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE;
        cv::rotate(scaled.mat(), target, code);
        picture.frame = std::move(upright);
        return picture;
    }

    // Takes every frame the decoder holds now into `ready`.
    void receive(AVCodecContext* decoder, bool isVideo) {
        // Runs until the decoder wants more input. That leaves it room for the next packet, which
        // is why next() can send one without handling a full decoder.
        for (;;) {
            const int result = avcodec_receive_frame(decoder, frame.get());
            if (result == AVERROR(EAGAIN)) return;
            // Comes only after the decoder was sent the null packet that starts draining.
            if (result == AVERROR_EOF) {
                (isVideo ? videoDone : audioDone) = true;
                return;
            }
            if (result < 0) {
                if (input->isCancelled()) throw CancellationError();
                return;  // a damaged frame: skip it
            }
            if (isVideo) {
                receivePicture();
            } else {
                receiveSound();
            }
            // The one frame is used for every result, so its buffers go back to the decoder as
            // soon as the item is made.
            av_frame_unref(frame.get());
        }
    }

    void receivePicture() {
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = frame->pts;
        const double time = pts == AV_NOPTS_VALUE ? 0 : secondsOf(pts, video);
        // With a start time of 2.0, a picture at 1.92 lasting 0.04 ends at 1.96 and is dropped,
        // while one at 1.98 ends at 2.02 and is kept. A picture of unknown duration counts as 1
        // ms, so one exactly at the start time stays.
        const double duration = frame->pkt_duration > 0 ? static_cast<double>(frame->pkt_duration) * av_q2d(video->time_base) : frameInterval;
        // Pictures that end before the start time are skipped (the one on show at it is kept).
        if (settings.startAt > 0 && time + std::max(duration, 1e-3) <= settings.startAt) return;
        // Scaling and turning happen only after the test above, so skipped pictures cost no more
        // than their decoding.
        ready.emplace_back(toPicture(frame.get(), time));
    }

    void receiveSound() {
        if (!converter) makeConverter();
        const AudioFormat& out = *settings.audio;
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = frame->pts;
        // Sounds are not compared with the start time: those read after the seek are handed out
        // with their own times, even when earlier.
        const double time = pts == AV_NOPTS_VALUE ? 0 : secondsOf(pts, audio);
        const libav::FramePtr converted = converter->convert(frame.get());
        // The converter may have nothing to give for this frame; then nothing is queued.
        if (!converted) return;
        Sound sound;
        sound.time = time;
        // The whole sound is taken from the first plane, so the output format must be an
        // interleaved one. 1024 samples of 16-bit stereo make 4096 bytes.
        const auto bytes = static_cast<qsizetype>(converted->nb_samples) * out.bytesPerFrame();
        sound.samples = QByteArray(reinterpret_cast<const char*>(converted->extended_data[0]), bytes);
        ready.emplace_back(std::move(sound));
    }

    Item next() {
        for (;;) {
            if (!ready.empty()) {
                // End is only a placeholder to swap the queued item out of the deque without
                // copying its pixels or samples.
                Item item(End{});
                item.swap(ready.front());
                ready.pop_front();
                return item;
            }
            // Both flags stay set, so further calls after the end return End again.
            if (videoDone && audioDone) return End{};
            // Checked before each read or drain step, so a long run of packets that yields no item
            // can still be cancelled.
            Task::checkCancellation();
            if (draining) {
                if (!videoDone) receive(videoDecoder.get(), true);
                if (!audioDone) receive(audioDecoder.get(), false);
                continue;
            }
            const int result = av_read_frame(input->get(), packet.get());
            if (result < 0) {
                if (input->isCancelled()) throw CancellationError();
                // The end of the file (or a damaged tail): let the decoders give out what they hold.
                draining = true;
                // A null packet puts a decoder into draining: it gives out the frames it was
                // holding back and then reports the end.
                avcodec_send_packet(videoDecoder.get(), nullptr);
                if (audioDecoder) avcodec_send_packet(audioDecoder.get(), nullptr);
                continue;
            }
            if (packet->stream_index == video->index) {
                avcodec_send_packet(videoDecoder.get(), packet.get());
                // The decoder keeps its own reference to the data if it needs it, so the packet
                // can be emptied for the next read.
                av_packet_unref(packet.get());
                receive(videoDecoder.get(), true);
            } else if (audio && packet->stream_index == audio->index) {
                avcodec_send_packet(audioDecoder.get(), packet.get());
                av_packet_unref(packet.get());
                receive(audioDecoder.get(), false);
            } else {
                av_packet_unref(packet.get());
            }
        }
    }
};

PlayerDecoder::PlayerDecoder(const QString& path, const Settings& settings) : impl_(std::make_unique<Impl>()) {
    // Set before open(), which reads the thread count, the sound format and the start time from
    // them.
    impl_->settings = settings;
    impl_->open(path);
}

PlayerDecoder::~PlayerDecoder() = default;

double PlayerDecoder::duration() const {
    const AVFormatContext* format = impl_->input->get();
    // The container's duration comes first, in units of AV_TIME_BASE, then the picture stream's in
    // its own time base. 0 means that neither is known.
    if (format->duration > 0) return static_cast<double>(format->duration) / AV_TIME_BASE;
    if (impl_->video->duration > 0) return static_cast<double>(impl_->video->duration) * av_q2d(impl_->video->time_base);
    return 0;
}

// Goes by the decoder, not the stream: a file whose sound could not be opened counts as having
// none.
bool PlayerDecoder::hasAudio() const { return impl_->audioDecoder != nullptr; }

QSize PlayerDecoder::displaySize() const {
    // From the stream's parameters, so it is known before any picture is decoded. It is the full
    // size after pixel shape and turn; the box of setMaximumSize() is not applied.
    const AVCodecParameters* p = impl_->video->codecpar;
    const QSize shown = libav::shownPixelShape(impl_->video).shown(QSize(p->width, p->height));
    const bool turned = impl_->rotation == 90 || impl_->rotation == 270;
    return turned ? shown.transposed() : shown;
}

int PlayerDecoder::rotationDegrees() const { return impl_->rotation; }

void PlayerDecoder::setMaximumSize(const QSize& box) {
    // An invalid size is stored as 0, which toPicture() takes as no limit.
    impl_->maxWidth.store(box.isValid() ? box.width() : 0, std::memory_order_relaxed);
    impl_->maxHeight.store(box.isValid() ? box.height() : 0, std::memory_order_relaxed);
}

PlayerDecoder::Item PlayerDecoder::next() { return impl_->next(); }

}  // namespace kivo
