// Pass-through exports: the windows' packets copied with their timestamps moved onto the output.

#include "Platform/Media/ExportSessionOutput.h"
#include "Platform/Media/PresentationOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace kivo::exportdetail {

namespace {

bool sameStream(const AVCodecParameters* a, const AVCodecParameters* b) {
    if (a->codec_type != b->codec_type || a->codec_id != b->codec_id) return false;
    if (a->codec_type == AVMEDIA_TYPE_VIDEO && (a->width != b->width || a->height != b->height)) return false;
    if (a->codec_type == AVMEDIA_TYPE_AUDIO &&
        (a->sample_rate != b->sample_rate || a->ch_layout.nb_channels != b->ch_layout.nb_channels)) {
        return false;
    }
    return a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, a->extradata_size) == 0);
}

// Reads the packets of one track's windows in order, with timestamps moved onto the output.
class TrackCopier {
public:
    struct Window {
        CompositionSegment segment;
        double copyStart = 0;    // source seconds the copy starts at (a key frame for video)
        double outputStart = 0;  // where copyStart lands on the output
        // Source seconds from which packets before copyStart are copied too, hidden by the
        // output's edit list: the footage from the key frame a source's own edit list starts
        // after (a stream-copied trim), which the first shown frames need to be decoded.
        double hiddenFrom = 0;
        // The stream starts between key frames: its packets before the first key frame are left out.
        bool fromFirstKey = false;
        // A picture stored with decode times only (an AVI's B-frames): where each packet is shown.
        std::shared_ptr<const PresentationOrder> order;
        // The window runs to its stream's end: every packet from copyStart on is copied, also
        // those past the length the stream states (a transport stream's sound states the start of
        // its last packet group as its end, which holds a tenth of a second more).
        bool toPacketsEnd = false;
    };

    TrackCopier(const Job& job, std::vector<Window> windows, AVStream* output)
        : job_(job), windows_(std::move(windows)), output_(output) {
        packet_ = makePacket();
    }

    // The next packet for the output (timestamps in the output stream's time base), or null.
    AVPacket* next() {
        for (;;) {
            job_.checkCancelled();
            if (index_ >= windows_.size()) return nullptr;
            const Window& window = windows_[index_];
            if (!format_) {
                format_.emplace(openWatched(window.segment.sourcePath, job_.cancellation));
                input_ = (*format_)->streams[window.segment.streamIndex];
                origin_ = presentationOrigin(format_->get());
                if (window.copyStart > 0) {
                    const int64_t target =
                        static_cast<int64_t>(std::floor((window.copyStart + origin_) / av_q2d(input_->time_base)));
                    // A file that cannot seek is read from its start, opened anew (a failed seek
                    // may leave the demuxer anywhere).
                    if (seekToKeyFrame(format_->get(), window.segment.streamIndex, target) < 0) {
                        format_.emplace(openWatched(window.segment.sourcePath, job_.cancellation));
                        input_ = (*format_)->streams[window.segment.streamIndex];
                    }
                }
            }
            av_packet_unref(packet_.get());
            const int read = readSourcePacket(job_, format_->get(), packet_.get(), window.segment.sourcePath,
                                              window.segment.streamIndex, packetsRead_);
            if (read == AVERROR_EOF) {
                // The file's end ends the window, unless the file lost the window's data there.
                checkDataReaches(format_->get(), window.segment.streamIndex, origin_,
                                 window.segment.sourceStart + window.segment.duration, window.segment.sourcePath);
                endWindow();
                continue;
            }
            checkSource(read, "read the source", window.segment.sourcePath, window.segment.streamIndex);
            if (packet_->stream_index != window.segment.streamIndex) continue;
            if (window.order) window.order->place(*packet_);
            if (window.fromFirstKey && !keySeen_) {
                if (!(packet_->flags & AV_PKT_FLAG_KEY)) continue;
                keySeen_ = true;
            }
            const int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            if (ts == AV_NOPTS_VALUE) continue;
            const double t = seconds(ts, input_->time_base) - origin_;
            const double end = window.segment.sourceStart + window.segment.duration;
            const double packetLength = packet_->duration > 0 ? seconds(packet_->duration, input_->time_base) : 0;
            if (t >= end - 1e-6 && !window.toPacketsEnd) {
                // Past the window; packets still arriving in decode order may belong before it.
                if (packet_->dts != AV_NOPTS_VALUE && seconds(packet_->dts, input_->time_base) - origin_ >= end) {
                    endWindow();
                }
                continue;
            }
            // Before the window (audio priming aside, which keeps its one packet of lead-in).
            if (t + packetLength < window.copyStart - 1e-6 &&
                !(input_->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && t + 2 * packetLength >= window.copyStart) &&
                !(t >= window.hiddenFrom - 1e-6 && window.hiddenFrom < window.copyStart)) {
                continue;
            }
            // Source seconds count from the presentation origin: a stream starting late (a
            // transport stream at 1.4 s or 1000 s) still lands at its place on the timeline.
            const double shift = window.outputStart - window.copyStart - origin_;
            const int64_t offset = static_cast<int64_t>(std::llround(shift / av_q2d(input_->time_base)));
            if (packet_->pts != AV_NOPTS_VALUE) packet_->pts += offset;
            if (packet_->dts != AV_NOPTS_VALUE) packet_->dts += offset;
            av_packet_rescale_ts(packet_.get(), input_->time_base, output_->time_base);
            if (packet_->dts != AV_NOPTS_VALUE) {
                if (lastDts_ != AV_NOPTS_VALUE && packet_->dts <= lastDts_) packet_->dts = lastDts_ + 1;
                if (packet_->pts != AV_NOPTS_VALUE && packet_->pts < packet_->dts) packet_->pts = packet_->dts;
                lastDts_ = packet_->dts;
            }
            packet_->stream_index = output_->index;
            packet_->pos = -1;
            const int64_t mark = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
            time_ = seconds(mark, output_->time_base);
            return packet_.get();
        }
    }

    double time() const { return time_; }

private:
    void endWindow() {
        format_.reset();
        input_ = nullptr;
        packetsRead_ = 0;
        keySeen_ = false;
        ++index_;
    }

    const Job& job_;
    std::vector<Window> windows_;
    AVStream* output_;
    size_t index_ = 0;
    std::optional<InputFile> format_;
    AVStream* input_ = nullptr;
    double origin_ = 0;
    PacketPtr packet_;
    int64_t lastDts_ = AV_NOPTS_VALUE;
    double time_ = 0;
    int64_t packetsRead_ = 0;
    bool keySeen_ = false;
};

// The key frame at or before `start` in the stream (its source seconds), or start itself when
// the file gives none.
double keyFrameAtOrBefore(const CompositionSegment& segment, const std::shared_ptr<CancellationState>& cancelled) {
    if (segment.sourceStart <= 0) return 0;
    auto format = openWatched(segment.sourcePath, cancelled);
    AVStream* stream = format->streams[segment.streamIndex];
    const double origin = presentationOrigin(format.get());
    const int64_t target = static_cast<int64_t>(std::floor((segment.sourceStart + origin) / av_q2d(stream->time_base)));
    if (seekToKeyFrame(format.get(), segment.streamIndex, target) < 0) return segment.sourceStart;
    PacketPtr packet = makePacket();
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == segment.streamIndex && (packet->flags & AV_PKT_FLAG_KEY) &&
            packet->pts != AV_NOPTS_VALUE) {
            return std::min(segment.sourceStart, seconds(packet->pts, stream->time_base) - origin);
        }
        av_packet_unref(packet.get());
    }
    return segment.sourceStart;
}

// Whether a video stream starts between key frames (a recording begun mid-way through a group of
// pictures, as every capture of a broadcast is) and a key frame follows soon: its pictures before
// that key frame cannot be decoded.
bool startsBetweenKeyFrames(const CompositionSegment& segment, const std::shared_ptr<CancellationState>& cancelled) {
    auto format = openWatched(segment.sourcePath, cancelled);
    PacketPtr packet = makePacket();
    bool first = true;
    for (int read = 0; read < 4000 && av_read_frame(format.get(), packet.get()) >= 0; ++read) {
        const bool ours = packet->stream_index == segment.streamIndex;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const bool hidden = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (key) return !first;
        if (hidden) return false;  // an edit list's pre-roll: copied hidden as it is
        first = false;
    }
    return false;
}

// Where the footage hidden before a video window starting at the source's beginning starts: the
// key frame (source seconds, before zero) the source's edit list starts after, so its first shown
// frames decode; 0 when nothing is hidden.
double hiddenPreRollStart(const CompositionSegment& segment, const std::shared_ptr<CancellationState>& cancelled) {
    auto format = openWatched(segment.sourcePath, cancelled);
    AVStream* stream = format->streams[segment.streamIndex];
    const double origin = presentationOrigin(format.get());
    PacketPtr packet = makePacket();
    double keyFrame = 0;
    // The hidden packets come first; a few hundred of the other streams may come between.
    for (int read = 0; read < 4000 && av_read_frame(format.get(), packet.get()) >= 0; ++read) {
        const bool ours = packet->stream_index == segment.streamIndex;
        const bool hidden = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t pts = packet->pts;
        av_packet_unref(packet.get());
        if (!ours || pts == AV_NOPTS_VALUE) continue;
        if (!hidden) break;
        if (key) keyFrame = std::min(keyFrame, seconds(pts, stream->time_base) - origin);
    }
    return keyFrame;
}

// The copied stream parameters carry the stream's own pixel shape (its VUI), which a container
// may overrule or state alone (an MP4's `pasp`, a Matroska's display size, as rippers write
// them): the copy is written with the shape the source is shown at. A source whose stream states
// that shape already is written as it always was.
void keepShownPixelShape(const AVStream* input, AVStream* output) {
    const PixelShape shown = shownPixelShape(input);
    const AVRational own = input->codecpar->sample_aspect_ratio;
    if (PixelShape(own.num, own.den) == shown) return;
    const AVRational shape{shown.num, shown.den};
    output->codecpar->sample_aspect_ratio = shape;  // an MP4's `pasp`
    output->sample_aspect_ratio = shape;            // a Matroska's display size, an MP4's track width
}

}  // namespace

namespace {

// The windows of one audio track, placed where the video windows of the same source and place
// went (a copy's video window may start at an earlier key frame, moving what follows).
std::vector<TrackCopier::Window> audioWindowsOf(const CompositionTrack& track,
                                                const std::vector<TrackCopier::Window>& videoWindows) {
    std::vector<TrackCopier::Window> windows;
    for (const auto& segment : track.segments) {
        TrackCopier::Window window{segment, segment.sourceStart, 0};
        double shift = 0;
        const TrackCopier::Window* match = nullptr;
        for (const auto& v : videoWindows) {
            if (v.segment.timelineStart <= segment.timelineStart + 1e-6) {
                shift = v.outputStart - v.segment.timelineStart + (v.segment.sourceStart - v.copyStart);
            }
            if (std::abs(v.segment.timelineStart - segment.timelineStart) < 1e-6 &&
                v.segment.sourcePath == segment.sourcePath && std::abs(v.segment.sourceStart - segment.sourceStart) < 1e-6) {
                match = &v;
            }
        }
        if (match) {
            window.copyStart = match->copyStart;
            window.outputStart = match->outputStart;
        } else {
            window.outputStart = segment.timelineStart + shift;
        }
        window.hiddenFrom = window.copyStart;  // sound needs no pre-roll (its priming aside)
        windows.push_back(window);
    }
    return windows;
}

// Whether a window reaches the length its source's stream states (its whole stream to the end).
bool reachesStatedEnd(const CompositionSegment& segment, const std::shared_ptr<CancellationState>& cancelled) {
    auto format = openWatched(segment.sourcePath, cancelled);
    const double stated = streamEnd(format.get(), segment.streamIndex);
    return stated > 0 && segment.sourceStart + segment.duration >= stated - 1e-3;
}

// The language a copied sound track carries: the composition track's, else its first window's
// stream's own; and that stream's default flag.
void keepSoundFacts(AVStream* output, const AVStream* input, const CompositionTrack& track) {
    if (!track.languageCode.isEmpty()) {
        setLanguage(output, track.languageCode);
    } else if (const AVDictionaryEntry* language = av_dict_get(input->metadata, "language", nullptr, 0)) {
        check(av_dict_set(&output->metadata, "language", language->value, 0), "language tag");
    }
    if (track.isDefault.value_or((input->disposition & AV_DISPOSITION_DEFAULT) != 0)) {
        output->disposition |= AV_DISPOSITION_DEFAULT;
    }
}

// Whether some window of a sound track holds sound an MP4 file cannot hold as it is (PCM, say):
// such a track is encoded, not copied.
bool needsEncoding(const Muxer& muxer, const std::vector<TrackCopier::Window>& windows,
                   const std::shared_ptr<CancellationState>& cancelled) {
    for (const TrackCopier::Window& window : windows) {
        auto format = openWatched(window.segment.sourcePath, cancelled);
        const AVStream* stream = format->streams[window.segment.streamIndex];
        if (!mp4Holds(muxer, stream->codecpar->codec_id)) return true;
    }
    return false;
}

// The track an encoded sound track reads: its windows where the copy puts them (from the key
// frame the matching video window starts at, in that window's place).
CompositionTrack encodedTrack(const CompositionTrack& track, const std::vector<TrackCopier::Window>& windows) {
    CompositionTrack placed = track;
    placed.segments.clear();
    for (const TrackCopier::Window& window : windows) {
        CompositionSegment segment = window.segment;
        const double end = segment.sourceStart + segment.duration;
        segment.sourceStart = window.copyStart;
        segment.duration = std::max(end - window.copyStart, 0.0);
        segment.timelineStart = window.outputStart;
        placed.segments.push_back(segment);
    }
    return placed;
}

// One track of the output being written: how far it has come, and its next step (false once
// it has ended).
struct TrackFeed {
    std::function<double()> time;
    std::function<bool()> step;
};

}  // namespace

void writePassthrough(const Job& job) {
    const Composition& composition = *job.composition;
    const CompositionTrack& videoTrack = composition.videoTrack();
    // Every audio track with something on it, in order.
    std::vector<const CompositionTrack*> soundTracks;
    for (const CompositionTrack& track : composition.audioTracks()) {
        if (!track.segments.empty()) soundTracks.push_back(&track);
    }
    if (videoTrack.segments.empty() && soundTracks.empty()) {
        throw PlatformError(PlatformErrorCode::exportNothing, QStringLiteral("There is nothing to export."));
    }

    // A copy can only start at a key frame, so a video window that starts between two key
    // frames is copied from the earlier one and lasts longer; everything after it on the
    // timeline moves back by that much. Audio windows of the same source and place follow.
    std::vector<TrackCopier::Window> videoWindows;
    double extension = 0;
    // A picture stored with decode times only is copied with the times of the places its pictures
    // are shown at (read once per source), never with its decode times.
    std::map<std::pair<QString, int>, std::shared_ptr<const PresentationOrder>> orders;
    const auto orderOf = [&](const CompositionSegment& segment) {
        const auto key = std::make_pair(segment.sourcePath, segment.streamIndex);
        if (const auto found = orders.find(key); found != orders.end()) return found->second;
        std::shared_ptr<const PresentationOrder> order;
        if (auto read = PresentationOrder::read(segment.sourcePath, segment.streamIndex, job.cancellation)) {
            order = std::make_shared<const PresentationOrder>(std::move(*read));
        }
        return orders[key] = order;
    };
    for (const auto& segment : videoTrack.segments) {
        job.checkCancelled();
        TrackCopier::Window window{segment, keyFrameAtOrBefore(segment, job.cancellation), 0};
        window.order = orderOf(segment);
        window.outputStart = segment.timelineStart + extension;
        window.hiddenFrom = window.copyStart;
        // Only the output's first window can begin with hidden packets (before its zero).
        if (segment.sourceStart <= 0 && window.outputStart <= 1e-6) {
            window.hiddenFrom = hiddenPreRollStart(segment, job.cancellation);
        }
        // Pictures before a stream's first key frame cannot be decoded: the copy starts at that
        // key frame, in its place on the timeline (the time before it stays, with its sound).
        window.fromFirstKey = segment.sourceStart <= 0 && window.hiddenFrom >= window.copyStart &&
                              startsBetweenKeyFrames(segment, job.cancellation);
        extension += segment.sourceStart - window.copyStart;
        videoWindows.push_back(window);
    }
    std::vector<std::vector<TrackCopier::Window>> soundWindows;
    for (const CompositionTrack* track : soundTracks) {
        std::vector<TrackCopier::Window> windows = audioWindowsOf(*track, videoWindows);
        // A sound track's last window that takes its stream to the end keeps it to where its
        // packets end, not to the length the stream states.
        if (!windows.empty()) {
            TrackCopier::Window& last = windows.back();
            last.toPacketsEnd = reachesStatedEnd(last.segment, job.cancellation);
        }
        soundWindows.push_back(std::move(windows));
    }

    Muxer muxer(job);
    // Adds the output stream of a track's windows; `input` is set to its first window's stream.
    const auto addCopiedStream = [&](const std::vector<TrackCopier::Window>& windows,
                                     const std::function<void(AVStream* output, const AVStream* input)>& keep) {
        auto first = openWatched(windows.front().segment.sourcePath, job.cancellation);
        const AVStream* input = first->streams[windows.front().segment.streamIndex];
        for (size_t i = 1; i < windows.size(); ++i) {
            auto other = openWatched(windows[i].segment.sourcePath, job.cancellation);
            if (!sameStream(input->codecpar, other->streams[windows[i].segment.streamIndex]->codecpar)) {
                throw PlatformError(PlatformErrorCode::exportMixedStreams,
                            QStringLiteral("The sources cannot be passed through into one file: their streams differ."));
            }
        }
        AVStream* stream = muxer.addStream();
        check(avcodec_parameters_copy(stream->codecpar, input->codecpar), "copy stream parameters");
        const uint32_t tag = input->codecpar->codec_tag;
        stream->codecpar->codec_tag = 0;
        if (input->codecpar->codec_id == AV_CODEC_ID_HEVC && tag == MKTAG('h', 'v', 'c', '1')) {
            stream->codecpar->codec_tag = tag;
        }
        stream->time_base = input->time_base;
        keep(stream, input);
        if (input->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) keepShownPixelShape(input, stream);
        return stream;
    };
    std::vector<std::unique_ptr<TrackCopier>> copiers;
    std::vector<std::unique_ptr<EncodedSoundTrack>> encoders;
    std::vector<TrackFeed> feeds;
    const auto copying = [&](std::unique_ptr<TrackCopier> copier) {
        TrackCopier* feed = copier.get();
        copiers.push_back(std::move(copier));
        feeds.push_back({[feed] { return feed->time(); },
                         [feed, &muxer] {
                             AVPacket* packet = feed->next();
                             if (!packet) return false;
                             muxer.write(packet);
                             return true;
                         }});
    };
    if (!videoWindows.empty()) {
        AVStream* stream = addCopiedStream(
            videoWindows, [&](AVStream* output, const AVStream*) { setDisplayMatrix(output, videoTrack.preferredTransform); });
        copying(std::make_unique<TrackCopier>(job, videoWindows, stream));
    }
    // A copy may run past the composition's end by what its video windows gained.
    const double total = std::max(composition.duration() + extension, 1e-6);
    for (size_t i = 0; i < soundTracks.size(); ++i) {
        const CompositionTrack& track = *soundTracks[i];
        if (needsEncoding(muxer, soundWindows[i], job.cancellation)) {
            // Sound MP4 cannot hold is encoded, in its place; the other streams are still copied.
            auto encoder =
                std::make_unique<EncodedSoundTrack>(job, encodedTrack(track, soundWindows[i]), muxer, total);
            EncodedSoundTrack* feed = encoder.get();
            encoders.push_back(std::move(encoder));
            feeds.push_back({[feed] { return feed->time(); }, [feed, &muxer] { return feed->step(muxer); }});
            continue;
        }
        AVStream* stream = addCopiedStream(
            soundWindows[i], [&](AVStream* output, const AVStream* input) { keepSoundFacts(output, input, track); });
        copying(std::make_unique<TrackCopier>(job, soundWindows[i], stream));
    }
    muxer.open();

    // Writes from whichever track is furthest behind (the first on a tie: the video) until every
    // one has ended; each reads its own sources, so one that ends early ends only itself.
    std::vector<bool> active(feeds.size(), true);
    for (;;) {
        job.checkCancelled();
        int behind = -1;
        for (size_t i = 0; i < feeds.size(); ++i) {
            if (active[i] && (behind < 0 || feeds[i].time() < feeds[static_cast<size_t>(behind)].time())) {
                behind = static_cast<int>(i);
            }
        }
        if (behind < 0) break;
        if (!feeds[static_cast<size_t>(behind)].step()) {
            active[static_cast<size_t>(behind)] = false;
            continue;
        }
        double reached = total;
        for (size_t i = 0; i < feeds.size(); ++i) {
            if (active[i]) reached = std::min(reached, feeds[i].time());
        }
        job.progress->store(static_cast<float>(std::clamp(reached / total, 0.0, 0.99)));
    }
    job.checkCancelled();
    muxer.finish();
}

}  // namespace kivo::exportdetail
