#include "Platform/Media/ImageGenerator.h"

#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"

#include <QFileInfo>
#include <QRectF>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kivo {

namespace {

PlatformError generatorError(PlatformErrorCode code, const QString& message) { return PlatformError(code, message); }

// The eight turns and mirrors a display matrix normally holds, as what the picture undergoes.
enum class Orientation { up, clockwise, counterClockwise, upsideDown, mirrored, flipped, transposed, antiTransposed, other };

Orientation orientationOf(const QTransform& t) {
    const double a = t.m11(), b = t.m12(), c = t.m21(), d = t.m22();
    auto is = [](double v, double w) { return std::abs(v - w) < 1e-6; };
    if (is(a, 1) && is(b, 0) && is(c, 0) && is(d, 1)) return Orientation::up;
    if (is(a, 0) && is(b, 1) && is(c, -1) && is(d, 0)) return Orientation::clockwise;
    if (is(a, 0) && is(b, -1) && is(c, 1) && is(d, 0)) return Orientation::counterClockwise;
    if (is(a, -1) && is(b, 0) && is(c, 0) && is(d, -1)) return Orientation::upsideDown;
    if (is(a, -1) && is(b, 0) && is(c, 0) && is(d, 1)) return Orientation::mirrored;
    if (is(a, 1) && is(b, 0) && is(c, 0) && is(d, -1)) return Orientation::flipped;
    if (is(a, 0) && is(b, 1) && is(c, 1) && is(d, 0)) return Orientation::transposed;
    if (is(a, 0) && is(b, -1) && is(c, -1) && is(d, 0)) return Orientation::antiTransposed;
    return Orientation::other;
}

bool swapsAxes(Orientation o) {
    return o == Orientation::clockwise || o == Orientation::counterClockwise || o == Orientation::transposed ||
           o == Orientation::antiTransposed;
}

struct KeyFrame {
    std::int64_t timestamp;  // in the stream's time base, as the index holds it (MP4: decode time)
    double seconds;          // from the presentation origin
    // Where a seek that lands on this key frame aims: halfway to the next one, so that neither a
    // decode time a little before the presentation time nor a demuxer that seeks by the one or
    // the other lands on the key frame before.
    std::int64_t seekTarget;
};

// One time of a batch grab and the window its frame may come from (seconds).
struct BatchTime {
    double seconds;
    double low;
    double high;
};

// The key frames the demuxer's index knows, and how far the index reaches (seconds): formats
// that index only what has been read so far (transport streams) know nothing beyond that.
struct KeyFrameIndex {
    std::vector<KeyFrame> keys;
    double end = -HUGE_VAL;
};

// One piece of work of a batch grab: a forward read from a key frame (none: from the start of the
// file) through the times it serves, in time order; or times grabbed as copyImage does.
struct Stretch {
    std::optional<KeyFrame> key;
    std::vector<std::size_t> indices;
    bool exact = false;
};

// A tolerance as a width in seconds: unlimited stays unlimited, anything not a number is 0.
double toleranceSeconds(const MediaTime& tolerance) {
    if (tolerance.kind == MediaTime::Kind::positiveInfinity) return HUGE_VAL;
    return tolerance.isNumeric() ? std::max(0.0, tolerance.seconds()) : 0.0;
}

// Seconds of decoding that are worth a seek: about what a seek and its first frame cost.
constexpr double kLeadWorthASeek = 0.5;
// How far ahead of the picture it holds a grab goes on decoding where no index tells whether a
// key frame lies between.
constexpr double kCloseEnoughToDecode = 1.0;
// Pictures decoded by every generator of the process.
std::atomic<std::uint64_t> decodedPictureCount{0};
// How far past the end of a partial index a time may lie and still be planned from it.
constexpr double kIndexSlack = 10.0;
// What the decoders of one batch grab may hold in pictures (bytes), and how many pictures one
// decoder holds at most (references and the frames being handed out): a 4K source gets fewer
// decoders side by side than a 720p one.
constexpr double kDecoderMemory = 512.0 * 1024 * 1024;
constexpr double kPicturesPerDecoder = 20;

// Splits the times among stretches between key frames. A time is read on the stretch of the key
// frame at or before it, unless that would decode more than kLeadWorthASeek seconds just to reach
// its window while a key frame lies inside the window after it: then that key frame serves it.
// The times beyond what the index knows are grabbed as copyImage grabs them (it goes on decoding
// between times that lie close, where a seek without an index could land between key frames), one
// after another on one decoder.
std::vector<Stretch> planStretches(const std::vector<BatchTime>& batch, const std::vector<std::size_t>& order,
                                   const KeyFrameIndex& keyFrames) {
    const std::vector<KeyFrame>& keys = keyFrames.keys;
    std::map<long, Stretch> byKey;   // key frame position (-1: the start of the file)
    std::map<long, double> reach;    // how far each stretch decodes so far (seconds)
    Stretch unindexed{std::nullopt, {}, true};
    for (std::size_t i : order) {
        const BatchTime& wanted = batch[i];
        if (keys.empty() || wanted.seconds > keyFrames.end + kIndexSlack) {
            unindexed.indices.push_back(i);
            continue;
        }
        const auto after = std::upper_bound(keys.begin(), keys.end(), wanted.seconds,
                                            [](double t, const KeyFrame& k) { return t < k.seconds; });
        const long before = static_cast<long>(after - keys.begin()) - 1;
        double from = before >= 0 ? keys[static_cast<std::size_t>(before)].seconds : -HUGE_VAL;
        if (const auto r = reach.find(before); r != reach.end()) from = std::max(from, r->second);
        // What the stretch of that key frame would decode only to reach this time's window.
        const double lead = std::max(0.0, wanted.low - (std::isfinite(from) ? from : 0.0));
        long chosen = before;
        if (lead > kLeadWorthASeek && after != keys.end() && after->seconds <= wanted.high) {
            chosen = static_cast<long>(after - keys.begin());
        }
        Stretch& stretch = byKey[chosen];
        if (chosen >= 0) stretch.key = keys[static_cast<std::size_t>(chosen)];
        stretch.indices.push_back(i);
        double& r = reach.try_emplace(chosen, -HUGE_VAL).first->second;
        r = std::max({r, wanted.seconds, stretch.key ? stretch.key->seconds : -HUGE_VAL});
    }
    std::vector<Stretch> stretches;
    for (auto& [position, stretch] : byKey) stretches.push_back(std::move(stretch));
    if (!unindexed.indices.empty()) stretches.push_back(std::move(unindexed));
    return stretches;
}

}  // namespace

struct ImageGenerator::Impl {
    MediaAsset asset;
    // Decoder threads (0: as many as the machine has); set before the first grab.
    int threadCount = 0;

    std::optional<libav::InputFile> input;
    AVStream* stream = nullptr;
    libav::CodecContextPtr decoder;
    libav::PacketPtr packet;
    libav::SwsPtr scaler;
    QTransform preferredTransform;
    // The shape of the stored pixels: grabs are handed out as the picture is shown.
    PixelShape pixelAspect;

    // Decoding position: the last frame decoded (kept so a later grab ahead can go on from it).
    libav::FramePtr held;
    double heldTime = 0;
    bool hasHeld = false;
    bool draining = false;
    bool finished = false;
    std::int64_t lastPts = AV_NOPTS_VALUE;
    // Where the file's time starts (a transport stream may start at 1.4 s or at 1000 s): times
    // asked for and handed out count from there.
    double origin = 0;
    // The demuxer's index holds only the key frames it has read so far, unless the file brought
    // one (a Matroska or WebM file: its cues, which a live recording lacks). Its seek reads on,
    // without decoding, until the index passes the time, and lands on the key frame before it.
    bool indexGrowsAsRead = false;
    // A transport or program stream has no index of its own: its demuxer's index holds the packets
    // a seek's search met, key frames or not, and a seek lands on any packet before the time.
    bool indexListsKeyFrames = true;

    explicit Impl(MediaAsset a) : asset(std::move(a)) {}

    void open() {
        if (input) return;
        const QString name = QFileInfo(asset.path()).fileName();
        const std::optional<MediaTrack> track = asset.firstTrack(MediaType::video);
        if (!track) throw generatorError(PlatformErrorCode::noVideoTrack, QStringLiteral("\u201c%1\u201d has no video track.").arg(name));
        preferredTransform = track->preferredTransform;
        pixelAspect = track->pixelAspect;

        libav::InputFile file = libav::InputFile::open(asset.path());
        if (track->streamIndex < 0 || static_cast<unsigned>(track->streamIndex) >= file->nb_streams) {
            throw generatorError(PlatformErrorCode::noVideoTrack, QStringLiteral("\u201c%1\u201d has no video track.").arg(name));
        }
        AVStream* videoStream = file->streams[track->streamIndex];
        // Only the video stream's packets are wanted.
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (static_cast<int>(i) != videoStream->index) file->streams[i]->discard = AVDISCARD_ALL;
        }
        libav::CodecContextPtr context = libav::openStreamDecoder(
            videoStream, threadCount, QStringLiteral("No decoder for the video of \u201c%1\u201d.").arg(name));

        packet = libav::makePacket();
        held = libav::makeFrame();
        stream = videoStream;
        origin = libav::presentationOrigin(file.get());
        indexGrowsAsRead = file->iformat && std::string_view(file->iformat->name).starts_with("matroska");
        indexListsKeyFrames = !(file->iformat && (std::string_view(file->iformat->name).starts_with("mpegts") ||
                                                  std::string_view(file->iformat->name) == "mpeg"));
        decoder = std::move(context);
        input.emplace(std::move(file));
    }

    double secondsOf(std::int64_t pts) const { return static_cast<double>(pts) * av_q2d(stream->time_base) - origin; }

    void seek(double seconds) {
        const double base = av_q2d(stream->time_base);
        seekToTimestamp(static_cast<std::int64_t>(std::floor((seconds + origin) / base)));
    }

    // Seeks to the key frame at or before `target` (in the stream's time base).
    void seekToTimestamp(std::int64_t target) {
        if (stream->start_time != AV_NOPTS_VALUE) target = std::max(target, stream->start_time);
        int result = av_seek_frame(input->get(), stream->index, target, AVSEEK_FLAG_BACKWARD);
        if (result < 0) {
            if (input->isCancelled()) throw CancellationError();
            // No key frame at or before the time that the demuxer can find: start over.
            result = avformat_seek_file(input->get(), stream->index, INT64_MIN, INT64_MIN, target, 0);
            if (result < 0) {
                rewind();
                return;
            }
        }
        restartDecoding();
    }

    // Where the index lists no key frames: seeks to the key frame at or before `seconds`, going
    // back further (1 s, 2 s, 4 s, ...) while the first key frame after the landing lies past it,
    // and hands that key frame to the decoder; the packets before it, which cannot be decoded
    // without it, are passed over unread by the decoder. False when the search reached the start
    // of the file without finding one: the caller decodes from the start.
    bool seekToKeyFrameBefore(double seconds) {
        for (double back = 1.0;; back *= 2) {
            const double from = seconds - back;
            seek(from);
            for (;;) {
                const int result = av_read_frame(input->get(), packet.get());
                if (result < 0) {
                    if (input->isCancelled()) throw CancellationError();
                    break;  // no key frame between the landing and the end
                }
                if (packet->stream_index != stream->index) {
                    av_packet_unref(packet.get());
                    continue;
                }
                const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                const bool key = packet->flags & AV_PKT_FLAG_KEY;
                // Past the time (a picture reordered behind it allowed for), a key frame is of
                // no use: further back.
                if (pts != AV_NOPTS_VALUE && secondsOf(pts) > seconds + (key ? 0.0 : kCloseEnoughToDecode)) {
                    av_packet_unref(packet.get());
                    break;
                }
                if (!key) {
                    av_packet_unref(packet.get());
                    continue;
                }
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN) && !libav::isDamagedPacket(sent)) input->check(sent, "decode");
                return true;
            }
            Task::checkCancellation();
            if (from <= 0) return false;
        }
    }

    // Back to the file's first byte, as if just opened.
    void rewind() {
        if (input->isCancelled()) throw CancellationError();
        avio_seek(input->get()->pb, 0, SEEK_SET);
        avformat_flush(input->get());
        restartDecoding();
    }

    // The decoder forgets what it held, after the input moved.
    void restartDecoding() {
        avcodec_flush_buffers(decoder.get());
        hasHeld = false;
        draining = false;
        finished = false;
        lastPts = AV_NOPTS_VALUE;
    }

    // Decodes the next frame into `held`. False at the end of the stream.
    bool decodeNext() {
        for (;;) {
            Task::checkCancellation();
            int result = avcodec_receive_frame(decoder.get(), held.get());
            if (result == 0) {
                std::int64_t pts = held->best_effort_timestamp;
                if (pts == AV_NOPTS_VALUE) pts = held->pts;
                if (pts == AV_NOPTS_VALUE) {
                    pts = lastPts == AV_NOPTS_VALUE ? (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0)
                                                    : lastPts + std::max<std::int64_t>(held->pkt_duration, 1);
                }
                lastPts = pts;
                heldTime = secondsOf(pts);
                decodedPictureCount.fetch_add(1, std::memory_order_relaxed);
                hasHeld = true;
                return true;
            }
            if (result == AVERROR_EOF) {
                finished = true;
                return false;
            }
            if (result != AVERROR(EAGAIN)) {
                // A damaged packet is skipped whichever call the decoder reports it from.
                if (!libav::isDamagedPacket(result)) input->check(result, "decode");
                continue;
            }
            if (draining) {
                finished = true;
                return false;
            }
            result = av_read_frame(input->get(), packet.get());
            if (result < 0) {
                if (input->isCancelled()) throw CancellationError();
                // End of file, or a damaged tail: let the decoder give out what it holds.
                draining = true;
                avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            if (packet->stream_index == stream->index) {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN) && !libav::isDamagedPacket(sent)) input->check(sent, "decode");
            }
            av_packet_unref(packet.get());
        }
    }

    // The key frame at or before `seconds` per the demuxer's index, in seconds.
    std::optional<double> keyFrameBefore(double seconds) const {
        const std::int64_t target = static_cast<std::int64_t>(std::floor((seconds + origin) / av_q2d(stream->time_base)));
        const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
        if (!entry) return std::nullopt;
        return secondsOf(entry->timestamp);
    }

    // Whether the demuxer's index knows every key frame up to `seconds`: it knows all it will
    // ever know from the start (its own index, or the Matroska file's cues), or it has read past
    // `seconds` (an index that grows as the file is read holds every key frame up to its last).
    bool indexCovers(double seconds) const {
        if (!indexGrowsAsRead) return true;
        const int count = avformat_index_get_entries_count(stream);
        if (count <= 0) return false;
        const AVIndexEntry* last = avformat_index_get_entry(stream, count - 1);
        return last && secondsOf(last->timestamp) > seconds;
    }

    Frame grab(const MediaTime& time, MediaTime* actualTime, const ImageGenerator& settings) {
        if (!time.isNumeric()) throw generatorError(PlatformErrorCode::invalidTime, QStringLiteral("The requested time is not a number."));
        open();
        input->watchCurrentTask();
        Task::checkCancellation();

        const double t = time.seconds();
        // A finite tolerance only lets the grab go on decoding instead of seeking: the frame is
        // still the one shown at t. Unlimited tolerance takes the first frame after the seek.
        const auto window = [](const MediaTime& tolerance) {
            return tolerance.kind == MediaTime::Kind::positiveInfinity ? HUGE_VAL : 0.0;
        };
        const double before = window(settings.requestedTimeToleranceBefore);
        const double after = window(settings.requestedTimeToleranceAfter);

        // Go on from the current position when the time lies ahead of it and no key frame
        // stands between: a seek would decode the same frames again. Where the index may not
        // know the key frames up to the time yet (a Matroska file without cues, read only this
        // far), one may stand between all the same: only a time close ahead is decoded on to.
        double lowest = t - before;
        bool resume = false;
        if (hasHeld && !finished && heldTime <= t) {
            const bool close = (t - heldTime) <= kCloseEnoughToDecode;
            if (!indexListsKeyFrames) {
                resume = close;
            } else {
                const std::optional<double> key = keyFrameBefore(t);
                if (key ? *key <= heldTime && (close || indexCovers(t)) : close) {
                    resume = true;
                    // Never settle for an older frame than a fresh seek would give.
                    if (key) lowest = std::max(lowest, *key);
                }
            }
        }
        // Without an index of key frames, the frame shown at t is decoded from the key frame
        // before it, found by seeking back; unlimited tolerance takes the first frame after a
        // seek to t, as elsewhere.
        bool fromStart = false;
        if (!resume) {
            if (!indexListsKeyFrames && before != HUGE_VAL) {
                fromStart = !seekToKeyFrameBefore(t);
                if (fromStart) rewind();
            } else {
                seek(t);
            }
        }

        libav::FramePtr best;
        double bestTime = 0;
        auto take = [&](AVFrame* frame, double frameTime) {
            if (actualTime) *actualTime = MediaTime::fromSeconds(frameTime, stream->time_base.num == 1 ? stream->time_base.den : 600);
            return toFrame(frame, settings);
        };

        bool haveFrame = resume ? true : decodeNext();
        // A seek into a stream whose key frames the demuxer cannot find (a transport stream with
        // one key frame at its start) lands between key frames, and the decoder gives no picture
        // before the next one: decode from the start instead.
        if (!resume && !haveFrame && !fromStart) {
            rewind();
            haveFrame = decodeNext();
        }
        while (haveFrame) {
            if (heldTime <= t) {
                if (heldTime >= lowest) return take(held.get(), heldTime);
                if (!best) best = libav::makeFrame();
                av_frame_unref(best.get());
                av_frame_ref(best.get(), held.get());
                bestTime = heldTime;
            } else {
                // The frame shown at t is the last one that starts at or before it, unless it
                // lies outside the window and this later one lies inside.
                if (best && !(t - bestTime > before && heldTime - t <= after)) return take(best.get(), bestTime);
                // Otherwise (or when nothing starts earlier) this frame.
                return take(held.get(), heldTime);
            }
            haveFrame = decodeNext();
        }
        // Past the last frame: the last frame is the one shown.
        if (best) return take(best.get(), bestTime);
        throw generatorError(PlatformErrorCode::noPicture, QStringLiteral("No video frame could be decoded from \u201c%1\u201d.")
                                    .arg(QFileInfo(asset.path()).fileName()));
    }

    // The entries of the demuxer's index, as it holds them.
    std::vector<AVIndexEntry> indexEntries() const {
        std::vector<AVIndexEntry> entries;
        const int count = avformat_index_get_entries_count(stream);
        entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            if (const AVIndexEntry* entry = avformat_index_get_entry(stream, i)) entries.push_back(*entry);
        }
        return entries;
    }

    // Takes the key frames another reader of the same file has read: a seek among them goes
    // straight to its key frame instead of reading the file up to it.
    void learnIndex(const std::vector<AVIndexEntry>& entries) {
        for (const AVIndexEntry& entry : entries) {
            av_add_index_entry(stream, entry.pos, entry.timestamp, entry.size, entry.min_distance, entry.flags);
        }
    }

    // --- The batch grab -----------------------------------------------------------------------

    // The key frames the demuxer's index knows, in time order (none where it lists other packets).
    KeyFrameIndex indexedKeyFrames() const {
        KeyFrameIndex index;
        if (!indexListsKeyFrames) return index;
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
            if (!entry) continue;
            index.end = std::max(index.end, secondsOf(entry->timestamp));
            if (!(entry->flags & AVINDEX_KEYFRAME) || (entry->flags & AVINDEX_DISCARD_FRAME)) continue;
            index.keys.push_back({entry->timestamp, secondsOf(entry->timestamp), entry->timestamp});
        }
        std::vector<KeyFrame>& keys = index.keys;
        std::stable_sort(keys.begin(), keys.end(), [](const KeyFrame& a, const KeyFrame& b) { return a.timestamp < b.timestamp; });
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::int64_t gap = k + 1 < keys.size() ? keys[k + 1].timestamp - keys[k].timestamp
                                     : k > 0              ? keys[k].timestamp - keys[k - 1].timestamp
                                                          : 0;
            keys[k].seekTarget = keys[k].timestamp + gap / 2;
        }
        return index;
    }

    MediaTime mediaTimeOf(double seconds) const {
        return MediaTime::fromSeconds(seconds, stream->time_base.num == 1 ? stream->time_base.den : 600);
    }

    // Reads one stretch forward from its key frame and hands each of its times the frame nearest
    // to it among those decoded inside its window. Returns the times whose window held none of
    // them. A damaged stretch ends where decoding fails; its remaining times are returned too.
    std::vector<std::size_t> readStretch(const Stretch& stretch, const std::vector<BatchTime>& batch,
                                         const ImageGenerator& settings, const ImageHandler& handler) {
        const std::vector<std::size_t>& order = stretch.indices;
        std::vector<std::size_t> missed;
        try {
            if (stretch.key) {
                seekToTimestamp(stretch.key->seekTarget);
            } else {
                seek(batch[order.front()].seconds);
            }
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            return order;
        }

        libav::FramePtr previous = libav::makeFrame();
        bool hasPrevious = false;
        double previousTime = 0;
        // The picture handed out last: a frame that serves two times is converted once, and both
        // get the same picture.
        std::optional<Frame> picture;
        double pictureTime = 0;
        auto deliver = [&](std::size_t index, const AVFrame* frame, double frameTime) {
            if (!picture || pictureTime != frameTime) {
                try {
                    picture = toFrame(frame, settings);
                } catch (const CancellationError&) {
                    throw;
                } catch (...) {
                    missed.push_back(index);
                    return;
                }
                pictureTime = frameTime;
            }
            handler(index, picture, mediaTimeOf(frameTime));
        };

        std::size_t next = 0;
        while (next < order.size()) {
            if (hasHeld) {
                av_frame_unref(previous.get());
                av_frame_move_ref(previous.get(), held.get());
                previousTime = heldTime;
                hasPrevious = true;
                hasHeld = false;
            }
            bool decoded = false;
            try {
                decoded = decodeNext();
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                decoded = false;
            }
            // Every time the new frame has passed (all the rest at the end) is settled: the
            // frame before it and this one are the nearest on either side.
            while (next < order.size() && (!decoded || heldTime > batch[order[next]].seconds)) {
                const std::size_t index = order[next++];
                const BatchTime& wanted = batch[index];
                const auto fits = [&](double frameTime) { return frameTime >= wanted.low && frameTime <= wanted.high; };
                const bool previousFits = hasPrevious && fits(previousTime);
                const bool heldFits = decoded && fits(heldTime);
                if (previousFits && (!heldFits || wanted.seconds - previousTime <= heldTime - wanted.seconds)) {
                    deliver(index, previous.get(), previousTime);
                } else if (heldFits) {
                    deliver(index, held.get(), heldTime);
                } else {
                    missed.push_back(index);
                }
            }
            if (!decoded) break;
        }
        // The position is left for a fresh seek.
        hasHeld = false;
        return missed;
    }

    Frame toFrame(const AVFrame* frame, const ImageGenerator& settings) {
        if (frame->width <= 0 || frame->height <= 0) throw generatorError(PlatformErrorCode::noPicture, QStringLiteral("The decoded frame is empty."));
        const QTransform linear = settings.appliesPreferredTrackTransform
                                      ? QTransform(preferredTransform.m11(), preferredTransform.m12(),
                                                   preferredTransform.m21(), preferredTransform.m22(), 0, 0)
                                      : QTransform();
        const Orientation orientation = orientationOf(linear);
        // Pixels that are not square are stretched to the picture's shown width first.
        const QSize shown = pixelAspect.shown(QSize(frame->width, frame->height));
        const QRectF box = linear.mapRect(QRectF(0, 0, shown.width(), shown.height()));
        const double displayWidth = std::abs(box.width()), displayHeight = std::abs(box.height());

        double scale = 1.0;
        const QSize limit = settings.maximumSize;
        if (limit.width() > 0) scale = std::min(scale, limit.width() / displayWidth);
        if (limit.height() > 0) scale = std::min(scale, limit.height() / displayHeight);
        const int outWidth = std::max(1, static_cast<int>(std::lround(displayWidth * scale)));
        const int outHeight = std::max(1, static_cast<int>(std::lround(displayHeight * scale)));

        int scaledWidth = outWidth, scaledHeight = outHeight;
        if (swapsAxes(orientation)) std::swap(scaledWidth, scaledHeight);
        if (orientation == Orientation::other) {
            scaledWidth = std::max(1, static_cast<int>(std::lround(shown.width() * scale)));
            scaledHeight = std::max(1, static_cast<int>(std::lround(shown.height() * scale)));
        }

        const int flags = (scaledWidth == frame->width && scaledHeight == frame->height) ? SWS_POINT : SWS_BICUBIC;
        Frame scaled = libav::scaledToBGRA(scaler, frame, scaledWidth, scaledHeight, flags);
        if (orientation == Orientation::up) return scaled;

        Frame result(outWidth, outHeight);
        cv::Mat source = scaled.mat();
        cv::Mat target = result.mat();
        switch (orientation) {
            case Orientation::clockwise: cv::rotate(source, target, cv::ROTATE_90_CLOCKWISE); break;
            case Orientation::counterClockwise: cv::rotate(source, target, cv::ROTATE_90_COUNTERCLOCKWISE); break;
            case Orientation::upsideDown: cv::rotate(source, target, cv::ROTATE_180); break;
            case Orientation::mirrored: cv::flip(source, target, 1); break;
            case Orientation::flipped: cv::flip(source, target, 0); break;
            case Orientation::transposed: cv::transpose(source, target); break;
            case Orientation::antiTransposed: {
                cv::Mat transposed;
                cv::transpose(source, transposed);
                cv::rotate(transposed, target, cv::ROTATE_180);
                break;
            }
            case Orientation::other: {
                const QRectF scaledBox = linear.mapRect(QRectF(0, 0, scaledWidth, scaledHeight));
                const double factorX = outWidth / std::max(1e-9, std::abs(scaledBox.width()));
                const double factorY = outHeight / std::max(1e-9, std::abs(scaledBox.height()));
                cv::Mat m = (cv::Mat_<double>(2, 3) << linear.m11() * factorX, linear.m21() * factorX,
                             -scaledBox.left() * factorX, linear.m12() * factorY, linear.m22() * factorY,
                             -scaledBox.top() * factorY);
                cv::warpAffine(source, target, m, target.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                               cv::Scalar(0, 0, 0, 0));
                break;
            }
            case Orientation::up: break;
        }
        // The operations above write into `target`'s existing buffer when sizes match.
        if (target.data != result.data()) throw generatorError(PlatformErrorCode::pictureConversion, QStringLiteral("The picture could not be turned."));
        return result;
    }
};

ImageGenerator::ImageGenerator(MediaAsset asset) : impl_(std::make_unique<Impl>(std::move(asset))) {}
ImageGenerator::~ImageGenerator() = default;
ImageGenerator::ImageGenerator(ImageGenerator&&) noexcept = default;
ImageGenerator& ImageGenerator::operator=(ImageGenerator&&) noexcept = default;

Frame ImageGenerator::copyImage(const MediaTime& time, MediaTime* actualTime) {
    if (!impl_->input) impl_->threadCount = std::max(decoderThreads, 0);
    return impl_->grab(time, actualTime, *this);
}

void ImageGenerator::copyImages(const std::vector<MediaTime>& times, const ImageHandler& handler) const {
    if (times.empty()) return;
    Impl& own = *impl_;
    own.open();
    own.input->watchCurrentTask();

    const double before = toleranceSeconds(requestedTimeToleranceBefore);
    const double after = toleranceSeconds(requestedTimeToleranceAfter);
    std::vector<BatchTime> batch;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i].isNumeric() ? times[i].seconds() : 0.0;
        batch.push_back({t, t - before, t + after});
        if (times[i].isNumeric()) order.push_back(i);
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!times[i].isNumeric()) handler(i, std::nullopt, times[i]);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return batch[a].seconds < batch[b].seconds; });
    if (order.empty()) return;

    auto exactGrab = [&](Impl& reader, std::size_t index) {
        std::optional<Frame> frame;
        MediaTime actual = times[index];
        try {
            frame = reader.grab(times[index], &actual, *this);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            frame.reset();
        }
        handler(index, std::move(frame), actual);
    };
    std::vector<Stretch> stretches = planStretches(batch, order, own.indexedKeyFrames());

    // In a file whose index grows as it is read (a Matroska file without cues) or lists no key
    // frames (a transport stream), the times past what the index knows are grabbed as copyImage
    // grabs them, but side by side: each run of times that lie close is one piece of work on a
    // decoder of its own. In the Matroska file the first reader goes through the file ahead of
    // them, learning its key frames as far as each run needs; the run's decoder takes what it
    // learned and seeks straight to them, so the file is read once, not once a decoder, and each
    // time gets the picture one decoder grabbing time after time gives. (A transport stream's
    // seek searches by timestamps and needs no index.)
    const bool splitsUnindexed =
        (own.indexGrowsAsRead || !own.indexListsKeyFrames) && !stretches.empty() && stretches.back().exact;
    const bool learnsIndex = splitsUnindexed && own.indexGrowsAsRead;
    if (splitsUnindexed) {
        const Stretch unindexed = std::move(stretches.back());
        stretches.pop_back();
        double previous = -HUGE_VAL;
        for (std::size_t index : unindexed.indices) {
            const double seconds = batch[index].seconds;
            if (stretches.empty() || !stretches.back().exact || seconds - previous > kCloseEnoughToDecode) {
                stretches.push_back(Stretch{std::nullopt, {}, true});
            }
            stretches.back().indices.push_back(index);
            previous = seconds;
        }
    }
    std::mutex learnMutex;
    // The first reader's index, read on until it reaches past `seconds`.
    const auto learnedThrough = [&](double seconds) {
        std::lock_guard lock(learnMutex);
        if (!own.indexCovers(seconds)) {
            own.input->watchCurrentTask();
            try {
                own.seek(seconds);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // What was learned stands; the run's decoder reads on from there itself.
            }
        }
        return own.indexEntries();
    };

    // As many decoders as there are stretches and cores, within what their pictures may hold.
    const AVCodecParameters* picture = own.stream->codecpar;
    const double pictureBytes = std::max(1.0, static_cast<double>(picture->width) * picture->height * 1.5);
    const auto affordable = static_cast<std::size_t>(std::max(1.0, kDecoderMemory / (pictureBytes * kPicturesPerDecoder)));
    const std::size_t width = std::min({stretches.size(), Task::machineWidth(), affordable});
    const int decoderThreads = width <= 1 ? 0 : static_cast<int>(std::max<std::size_t>(1, Task::machineWidth() / width));

    // Each thread reads its stretches on a decoder of its own; a decoder whose stretch is done
    // serves the next one.
    std::mutex idleMutex;
    std::vector<std::unique_ptr<Impl>> idle;
    Task::concurrentForEach(
        stretches.size(),
        [&](std::size_t s) {
            std::unique_ptr<Impl> reader;
            {
                std::lock_guard lock(idleMutex);
                if (!idle.empty()) {
                    reader = std::move(idle.back());
                    idle.pop_back();
                }
            }
            if (!reader) {
                reader = std::make_unique<Impl>(own.asset);
                reader->threadCount = decoderThreads;
            }
            const Stretch& stretch = stretches[s];
            std::vector<std::size_t> missed;
            try {
                reader->open();
                reader->input->watchCurrentTask();
                if (stretch.exact) {
                    if (learnsIndex) reader->learnIndex(learnedThrough(batch[stretch.indices.back()].seconds));
                    missed = stretch.indices;
                } else {
                    // Pictures nothing refers to are skipped while reading forward.
                    reader->decoder->skip_frame = AVDISCARD_NONREF;
                    missed = reader->readStretch(stretch, batch, *this, handler);
                }
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                if (reader->decoder) throw;  // the handler's own error
                // The file could not be opened a second time: nothing can be read for these times.
                for (std::size_t index : stretch.indices) handler(index, std::nullopt, times[index]);
                return;
            }
            reader->decoder->skip_frame = AVDISCARD_DEFAULT;
            for (std::size_t index : missed) exactGrab(*reader, index);
            std::lock_guard lock(idleMutex);
            idle.push_back(std::move(reader));
        },
        width);
}

const MediaAsset& ImageGenerator::asset() const { return impl_->asset; }

std::uint64_t ImageGenerator::decodedPictures() { return decodedPictureCount.load(std::memory_order_relaxed); }

}  // namespace kivo
