#include "Platform/Media/LibavStreams.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/VideoColour.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace kivo::libav {

namespace {

// Subtitle, data or attachment tracks beside the picture and sound.
bool hasOtherTracks(const AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVMediaType type = format->streams[i]->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return true;
    }
    return false;
}

// An EBML element's ID (its length marker kept) or size (marker dropped; all ones: unknown).
struct ElementNumber {
    uint64_t value = 0;
    bool unknown = false;
};

std::optional<ElementNumber> readElementNumber(AVIOContext* io, bool id) {
    const int first = avio_r8(io);
    if (avio_feof(io)) return std::nullopt;
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    if (length > 8 || (id && length > 4)) return std::nullopt;
    const int payloadMask = 0xFF >> length;
    ElementNumber number{static_cast<uint64_t>(id ? first : first & payloadMask), (first & payloadMask) == payloadMask};
    for (int i = 1; i < length; ++i) {
        const int byte = avio_r8(io);
        if (avio_feof(io)) return std::nullopt;
        number.value = (number.value << 8) | static_cast<uint64_t>(byte);
        number.unknown = number.unknown && byte == 0xFF;
    }
    number.unknown = number.unknown && !id;
    return number;
}

// How far packetsEnd reads back at first: a file that states its length by time, one that
// states none by bytes; four times further each time until it has read enough.
constexpr double kTailSeconds = 3.0;
constexpr int64_t kTailBytes = 1 << 20;
// How much of each stream the read meets at least (B-frames put a picture's latest time a few
// packets before its last).
constexpr double kTailSpan = 1.0;
// A stream the read has not met while another's packets span this long ended before the read
// began (a muxer keeps its streams closer together than this).
constexpr double kUnmetSpan = 10.0;
// A stream's packets that a later one precedes by more than this were misread (bytes the
// demuxer took for a packet where the read began).
constexpr double kMisreadGap = 2.0;

// The packets of one stream met by a tail read since the last misread run.
struct TailRun {
    std::optional<double> first;
    std::optional<double> end;
};

// A packet's presented span, in seconds from `origin`; none without a time.
std::optional<std::pair<double, double>> packetSpan(const AVFormatContext* format, const AVPacket* packet, double origin) {
    const int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (start == AV_NOPTS_VALUE) return std::nullopt;
    const AVStream* stream = format->streams[packet->stream_index];
    const double from = seconds(start, stream->time_base) - origin;
    double length = packet->duration > 0 ? seconds(packet->duration, stream->time_base) : 0.0;
    if (length <= 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) length = av_q2d(av_inv_q(rate));
    }
    return std::pair{from, from + length};
}

// Places the read at the file's first packet.
bool seekToStart(AVFormatContext* format) {
    const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    return av_seek_frame(format, -1, start, AVSEEK_FLAG_BACKWARD) >= 0 || av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// Reads from the read position to the file's end, keeping each of `runs`' streams' last run.
void readTail(AVFormatContext* format, std::map<int, TailRun>& runs, double origin) {
    PacketPtr packet = makePacket();
    while (av_read_frame(format, packet.get()) >= 0) {
        const auto run = runs.find(packet->stream_index);
        const auto span = run != runs.end() ? packetSpan(format, packet.get(), origin) : std::nullopt;
        av_packet_unref(packet.get());
        if (!span) continue;
        TailRun& kept = run->second;
        if (kept.end && span->first < *kept.end - kMisreadGap) kept = {};
        kept.first = std::min(kept.first.value_or(span->first), span->first);
        kept.end = std::max(kept.end.value_or(span->second), span->second);
    }
}

// Whether `runs` says enough: every stream met over a second, or not met at all while another
// was over ten.
bool enoughOf(const std::map<int, TailRun>& runs) {
    double longest = 0;
    for (const auto& [stream, run] : runs) {
        if (run.end) longest = std::max(longest, *run.end - *run.first);
    }
    return std::all_of(runs.begin(), runs.end(), [longest](const auto& entry) {
        const TailRun& run = entry.second;
        return run.end ? *run.end - *run.first >= kTailSpan : longest >= kUnmetSpan;
    });
}

constexpr uint64_t kClusterId = 0x1F43B675;
constexpr uint64_t kCrcId = 0xBF;
constexpr uint64_t kClusterTimestampId = 0xE7;

// Whether a Matroska cluster starts at `position`: its ID and size, then its timestamp (after a
// CRC-32, when it has one), as every muxer writes a cluster. Moves the reader.
bool clusterStartsAt(AVIOContext* io, int64_t position) {
    if (avio_seek(io, position, SEEK_SET) < 0) return false;
    const auto id = readElementNumber(io, true);
    if (!id || id->value != kClusterId || !readElementNumber(io, false)) return false;
    auto child = readElementNumber(io, true);
    if (child && child->value == kCrcId) {
        const auto size = readElementNumber(io, false);
        if (!size || size->unknown || size->value != 4 || avio_skip(io, 4) < 0) return false;
        child = readElementNumber(io, true);
    }
    if (!child || child->value != kClusterTimestampId) return false;
    const auto size = readElementNumber(io, false);
    return size && !size->unknown && size->value >= 1 && size->value <= 8;
}

// Where the first cluster at or after `from` starts; none before `size`. Moves the reader.
std::optional<int64_t> clusterFrom(AVIOContext* io, int64_t from, int64_t size) {
    constexpr int kChunk = 1 << 16;
    std::vector<uint8_t> bytes(kChunk + 3);
    for (int64_t at = std::max<int64_t>(from, 0); at < size; at += kChunk) {
        if (avio_seek(io, at, SEEK_SET) < 0) return std::nullopt;
        const int read = avio_read(io, bytes.data(), static_cast<int>(bytes.size()));
        if (read < 4) return std::nullopt;
        for (int i = 0; i < kChunk && i + 4 <= read; ++i) {
            if (bytes[i] == 0x1F && bytes[i + 1] == 0x43 && bytes[i + 2] == 0xB6 && bytes[i + 3] == 0x75 &&
                clusterStartsAt(io, at + i)) {
                return at + i;
            }
        }
    }
    return std::nullopt;
}

// A Matroska file's bytes as its head (everything before its first cluster: the header and the
// tracks) followed by its tail from a later cluster on, read through the file's own reader.
struct Splice {
    AVIOContext* source = nullptr;
    int64_t head = 0;
    int64_t tail = 0;
    int64_t size = 0;
    int64_t position = 0;  // in the spliced bytes
    AVIOContext* io = nullptr;

    Splice(AVIOContext* file, int64_t headEnd, int64_t tailStart, int64_t fileSize)
        : source(file), head(headEnd), tail(tailStart), size(fileSize) {}
    ~Splice() {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    Splice(const Splice&) = delete;
    Splice& operator=(const Splice&) = delete;

    int64_t length() const { return head + (size - tail); }

    static int read(void* opaque, uint8_t* buffer, int wanted) {
        auto* splice = static_cast<Splice*>(opaque);
        const int64_t at = splice->position;
        if (at >= splice->length()) return AVERROR_EOF;
        // One side of the seam at a time.
        const int64_t stop = at < splice->head ? splice->head : splice->length();
        const int64_t real = at < splice->head ? at : splice->tail + (at - splice->head);
        if (avio_seek(splice->source, real, SEEK_SET) < 0) return AVERROR(EIO);
        const int got = avio_read(splice->source, buffer, static_cast<int>(std::min<int64_t>(wanted, stop - at)));
        if (got <= 0) return got == 0 ? AVERROR_EOF : got;
        splice->position += got;
        return got;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* splice = static_cast<Splice*>(opaque);
        if (whence == AVSEEK_SIZE) return splice->length();
        int64_t target = offset;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: break;
            case SEEK_CUR: target += splice->position; break;
            case SEEK_END: target += splice->length(); break;
            default: return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        splice->position = target;
        return target;
    }
};

// Reads a Matroska file's packets from the cluster at `tail` on, as a demuxer of its own reads
// them after the file's head (its bytes up to the first cluster, at `head`): the head gives the
// tracks, and every cluster carries its own time. False when that demuxer cannot be opened.
bool readClustersFrom(AVFormatContext* format, int64_t head, int64_t tail, std::map<int, TailRun>& runs, double origin) {
    Splice splice(format->pb, head, tail, avio_size(format->pb));
    constexpr int kBuffer = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) return false;
    splice.io = avio_alloc_context(buffer, kBuffer, 0, &splice, &Splice::read, nullptr, &Splice::seek);
    if (!splice.io) {
        av_free(buffer);
        return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return false;
    raw->pb = splice.io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->interrupt_callback = format->interrupt_callback;
    // On failure avformat_open_input frees the context (not the reader).
    if (avformat_open_input(&raw, nullptr, format->iformat, nullptr) < 0) return false;
    const InputFormatPtr spliced(raw);  // closed before the reader it reads through
    if (spliced->nb_streams != format->nb_streams) return false;
    for (unsigned i = 0; i < spliced->nb_streams; ++i) spliced->streams[i]->discard = format->streams[i]->discard;
    readTail(spliced.get(), runs, origin);
    return true;
}

}  // namespace

std::optional<double> indexedDataEnd(AVFormatContext* format, int stream, double origin) {
    const std::optional<IndexedDataStop> stop = indexedDataStop(format, stream, origin);
    if (!stop || stop->last) return std::nullopt;
    return stop->at;
}

std::optional<IndexedDataStop> indexedDataStop(AVFormatContext* format, int stream, double origin) {
    if (stream < 0 || stream >= static_cast<int>(format->nb_streams) || !format->pb) return std::nullopt;
    const int64_t fileSize = avio_size(format->pb);
    if (fileSize <= 0) return std::nullopt;
    AVStream* st = format->streams[stream];
    const int count = avformat_index_get_entries_count(st);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, i);
        if (!entry || (entry->flags & AVINDEX_DISCARD_FRAME) || entry->pos < 0) continue;
        if (entry->pos + std::max(entry->size, 0) > fileSize) {
            IndexedDataStop stop;
            stop.at = std::max(0.0, seconds(entry->timestamp, st->time_base) - origin);
            const AVIndexEntry* next = i + 1 < count ? avformat_index_get_entry(st, i + 1) : nullptr;
            const double until = next ? seconds(next->timestamp, st->time_base) - origin : streamEnd(format, stream);
            stop.packetSeconds = std::max(0.0, until - stop.at);
            stop.last = !next;
            return stop;
        }
    }
    return std::nullopt;
}

InputFile openWatched(const QString& path, const std::shared_ptr<CancellationState>& cancellation) {
    InputFile file = InputFile::open(path);
    if (cancellation) file.watch(cancellation);
    return file;
}

CodecContextPtr openStreamDecoder(const AVStream* stream, int threads, const QString& noDecoderMessage) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw PlatformError(PlatformErrorCode::noDecoder, noDecoderMessage);
    return openCodecContext(codec, [&](AVCodecContext* context) {
        check(avcodec_parameters_to_context(context, stream->codecpar), "avcodec_parameters_to_context");
        context->pkt_timebase = stream->time_base;
        context->thread_count = threads;
    });
}

int firstStream(AVFormatContext* format, AVMediaType type) {
    if (type == AVMEDIA_TYPE_VIDEO) return pictureStream(format);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    }
    return -1;
}

namespace {

std::vector<PictureCandidate> pictureCandidates(const AVFormatContext* format) {
    std::vector<PictureCandidate> candidates;
    candidates.reserve(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        PictureCandidate candidate;
        candidate.video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        candidate.attachedPicture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        candidate.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
        if (stream->nb_frames > 0) candidate.frameCount = stream->nb_frames;
        candidates.push_back(candidate);
    }
    return candidates;
}

}  // namespace

int pictureStream(const AVFormatContext* format) { return pictureIndex(pictureCandidates(format)); }

PictureStream pictureStreamOf(const AVFormatContext* format) { return kivo::pictureStreamOf(pictureCandidates(format)); }

PixelShape shownPixelShape(const AVStream* stream, const AVFrame* frame) {
    const AVRational container = stream->sample_aspect_ratio;
    if (container.num > 0 && container.den > 0) return PixelShape(container.num, container.den);
    if (frame && frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
        return PixelShape(frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den);
    }
    const AVRational own = stream->codecpar->sample_aspect_ratio;
    return PixelShape(own.num, own.den);
}

double presentationOrigin(AVFormatContext* format) {
    if (format->start_time == AV_NOPTS_VALUE) return 0;
    const double start = static_cast<double>(format->start_time) / AV_TIME_BASE;
    // A movie's timeline starts at zero: streams that start later have a lead-in (an empty edit)
    // the movie shows, and its duration counts from zero.
    if (start > 0 && timelineStartsAtZero(format)) return 0;
    return start;
}

bool timelineStartsAtZero(const AVFormatContext* format) {
    return format->iformat && std::string_view(format->iformat->name).starts_with("mov");
}

std::optional<double> statedEnd(AVFormatContext* format, int streamIndex) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return std::nullopt;
    const AVStream* stream = format->streams[streamIndex];
    const double origin = presentationOrigin(format);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const double start = stream->start_time != AV_NOPTS_VALUE ? seconds(stream->start_time, stream->time_base) : origin;
        return std::max(0.0, start + seconds(stream->duration, stream->time_base) - origin);
    }
    // A Matroska track carries no length of its own; its muxer writes one as a tag. The
    // segment's length counts every track, a subtitle whose last cue outlasts the picture too.
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    const auto tagged = tag ? Numbers::parseClockTime(QString::fromUtf8(tag->value)) : std::nullopt;
    if (tagged && *tagged > 0) return std::max(0.0, *tagged - std::max(origin, 0.0));
    return std::nullopt;
}

double streamEnd(AVFormatContext* format, int streamIndex) {
    if (const auto end = statedEnd(format, streamIndex)) return *end;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    return 0;
}

double mediaEnd(AVFormatContext* format) {
    const double whole =
        format->duration != AV_NOPTS_VALUE && format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    const int video = firstStream(format, AVMEDIA_TYPE_VIDEO);
    const int audio = firstStream(format, AVMEDIA_TYPE_AUDIO);
    if (!hasOtherTracks(format) || (video < 0 && audio < 0)) return whole;
    double end = 0;
    for (const int stream : {video, audio}) {
        if (stream >= 0) end = std::max(end, streamEnd(format, stream));
    }
    if (mediaEndUnstated(format) && whole > 0) {
        // No length of their own: where their packets end, read from the file's tail.
        const std::optional<double> reached = packetsEnd(format, {video, audio});
        if (!reached) return whole;
        end = *reached;
    }
    return end > 0 && (whole <= 0 || end < whole) ? end : whole;
}

bool mediaEndUnstated(AVFormatContext* format) {
    if (!hasOtherTracks(format)) return false;
    for (const int stream : {firstStream(format, AVMEDIA_TYPE_VIDEO), firstStream(format, AVMEDIA_TYPE_AUDIO)}) {
        if (stream >= 0 && !statedEnd(format, stream)) return true;
    }
    return false;
}

std::optional<double> packetsEnd(AVFormatContext* format, const std::vector<int>& streams) {
    std::map<int, TailRun> runs;
    for (const int stream : streams) {
        if (stream >= 0 && stream < static_cast<int>(format->nb_streams)) runs[stream];
    }
    if (runs.empty() || !format->pb) return std::nullopt;
    const double origin = presentationOrigin(format);
    const auto clear = [&runs] {
        for (auto& [stream, run] : runs) run = {};
    };
    // Only their packets are read; the other streams' settings come back afterwards.
    std::vector<AVDiscard> discards;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        discards.push_back(format->streams[i]->discard);
        if (!runs.contains(static_cast<int>(i))) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const bool matroska = format->iformat && std::string_view(format->iformat->name).starts_with("matroska");
    const double whole =
        format->duration != AV_NOPTS_VALUE && format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    const int64_t size = avio_size(format->pb);
    const std::optional<int64_t> head = matroska && whole <= 0 && size > 0 ? clusterFrom(format->pb, 0, size) : std::nullopt;
    if (head) {
        // No length stated: back from the file's end by bytes, each read from a cluster on.
        for (int64_t window = kTailBytes;; window *= 4) {
            const bool wholeFile = window >= size - *head;
            const std::optional<int64_t> tail = wholeFile ? head : clusterFrom(format->pb, size - window, size);
            if (!tail) continue;  // no cluster starts that near the end
            clear();
            const bool read = readClustersFrom(format, *head, *tail, runs, origin);
            if (wholeFile || (read && enoughOf(runs))) break;
        }
    } else if (matroska && whole > 0) {
        // A stated length: back from its end by time (the demuxer seeks by its cues).
        for (double lead = kTailSeconds;; lead *= 4) {
            const bool wholeFile = lead >= whole;
            clear();
            const bool placed =
                wholeFile ? seekToStart(format)
                          : av_seek_frame(format, -1, std::llround((whole - lead + origin) * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD) >= 0;
            if (placed) readTail(format, runs, origin);
            if (wholeFile || (placed && enoughOf(runs))) break;
        }
    } else if (isTransportStream(format) && size > 0) {
        // Every packet of a transport stream carries its own time wherever a read begins: back
        // from the end by bytes, a megabyte at first and four times further each time.
        for (int64_t window = kTailBytes;; window *= 4) {
            const bool wholeFile = window >= size;
            clear();
            const bool placed = wholeFile ? seekToStart(format) : av_seek_frame(format, -1, size - window, AVSEEK_FLAG_BYTE) >= 0;
            if (placed) readTail(format, runs, origin);
            if (wholeFile || (placed && enoughOf(runs))) break;
        }
    } else if (seekToStart(format)) {
        // Other containers may count their packets' times from where a read begins (an AVI).
        readTail(format, runs, origin);
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) format->streams[i]->discard = discards[i];
    std::optional<double> end;
    for (const auto& [stream, run] : runs) {
        if (run.end) end = std::max(end.value_or(*run.end), *run.end);
    }
    return end;
}

double ownEnd(AVFormatContext* format, int streamIndex) {
    if (const auto end = statedEnd(format, streamIndex)) return *end;
    if (const auto end = packetsEnd(format, {streamIndex})) return std::max(0.0, *end);
    return streamEnd(format, streamIndex);
}

bool isTransportStream(const AVFormatContext* format) {
    return format->iformat && std::string_view(format->iformat->name) == "mpegts";
}

bool isMovie(const AVFormatContext* format) {
    return format->iformat && std::string_view(format->iformat->name) == "mov,mp4,m4a,3gp,3g2,mj2";
}

void readOnlyStream(AVFormatContext* format, int stream) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        format->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

double playedEnd(AVFormatContext* format, int streamIndex) {
    if (streamIndex >= 0 && streamIndex < static_cast<int>(format->nb_streams) && isTransportStream(format) &&
        format->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (const auto end = packetsEnd(format, {streamIndex})) return std::max(0.0, *end);
    }
    return streamEnd(format, streamIndex);
}

bool lengthUnstated(AVFormatContext* format) {
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) return false;
    bool any = false;
    for (const int stream : {firstStream(format, AVMEDIA_TYPE_VIDEO), firstStream(format, AVMEDIA_TYPE_AUDIO)}) {
        if (stream < 0) continue;
        if (statedEnd(format, stream)) return false;
        any = true;
    }
    return any;
}

std::optional<bool> containerCutShort(AVFormatContext* format) {
    if (!format->iformat || !std::string_view(format->iformat->name).starts_with("matroska") || !format->pb) {
        return std::nullopt;
    }
    AVIOContext* io = format->pb;
    const int64_t fileSize = avio_size(io);
    const int64_t kept = avio_tell(io);
    if (fileSize <= 0 || kept < 0 || avio_seek(io, 0, SEEK_SET) < 0) return std::nullopt;
    // The file's top-level elements: the EBML header, then the segment that holds everything else
    // (a Void element may come between).
    constexpr uint64_t kSegmentId = 0x18538067;
    std::optional<bool> cut;
    for (int element = 0; element < 8; ++element) {
        const auto id = readElementNumber(io, true);
        const auto size = readElementNumber(io, false);
        if (!id || !size) break;
        const int64_t dataStart = avio_tell(io);
        if (id->value == kSegmentId) {
            if (!size->unknown) cut = size->value > static_cast<uint64_t>(std::max<int64_t>(fileSize - dataStart, 0));
            break;
        }
        if (size->unknown || size->value > static_cast<uint64_t>(fileSize) ||
            avio_seek(io, dataStart + static_cast<int64_t>(size->value), SEEK_SET) < 0) {
            break;
        }
    }
    avio_seek(io, kept, SEEK_SET);
    return cut;
}

namespace {

// A stream the demuxer cannot seek by its own times (an AVI's sound placed by its byte position,
// whose index holds no times) is sought through another stream of the file: the demuxer places
// every stream where that one lands. The first stream that seeks; `failed` when none does.
int seekThroughOtherStreams(AVFormatContext* format, int streamIndex, int64_t target, int failed) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return failed;
    const AVRational base = format->streams[streamIndex]->time_base;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) == streamIndex) continue;
        const int64_t there = av_rescale_q(target, base, format->streams[i]->time_base);
        if (av_seek_frame(format, static_cast<int>(i), there, AVSEEK_FLAG_BACKWARD) >= 0) return 0;
    }
    return failed;
}

}  // namespace

int seekToKeyFrame(AVFormatContext* format, int streamIndex, int64_t target) {
    const int sought = av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) return seekThroughOtherStreams(format, streamIndex, target, sought);
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return sought;
    const AVStream* stream = format->streams[streamIndex];
    // Only a container without an index lands on any packet; every sound packet is a key frame.
    if (!format->iformat || !(format->iformat->flags & AVFMT_TS_DISCONT) || (format->iformat->flags & AVFMT_NO_BYTE_SEEK) ||
        stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        return sought;
    }
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const int64_t second = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1}, stream->time_base));
    // The file's first byte: the search goes by decoding times, which start before the first
    // picture's presentation time, and would land after a key frame at the very start.
    const auto fromFirstByte = [&] { return av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0; };
    PacketPtr packet = makePacket();
    for (int64_t lead = second; ; lead *= 2) {
        const bool wholeFile = target - lead <= start;
        if (wholeFile ? !fromFirstByte() : av_seek_frame(format, streamIndex, target - lead, AVSEEK_FLAG_BACKWARD) < 0) {
            if (wholeFile || !fromFirstByte()) break;
        }
        // The last key frame at or before the target among the packets up to it.
        std::optional<int64_t> keyPosition;
        for (;;) {
            if (av_read_frame(format, packet.get()) < 0) break;
            const bool ours = packet->stream_index == streamIndex;
            const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool key = ours && (packet->flags & AV_PKT_FLAG_KEY) && shown != AV_NOPTS_VALUE && shown <= target;
            if (key && packet->pos >= 0) keyPosition = packet->pos;
            const bool past = ours && order != AV_NOPTS_VALUE && order > target;
            av_packet_unref(packet.get());
            if (past) break;
        }
        if (keyPosition && av_seek_frame(format, -1, *keyPosition, AVSEEK_FLAG_BYTE) >= 0) return 0;
        if (wholeFile) break;
    }
    // No key frame before the target: from the file's start, whose first pictures a decoder skips.
    return fromFirstByte() ? 0 : av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
}

void linkFilterChain(AVFilterGraph* graph, AVFilterContext* source, AVFilterContext* sink, const std::string& chain,
                     const char* what) {
    FilterInOutPtr outputs(avfilter_inout_alloc());
    FilterInOutPtr inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avfilter_inout_alloc"));
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    check(avfilter_graph_parse_ptr(graph, chain.c_str(), inout(inputs), inout(outputs), nullptr), what);
    check(avfilter_graph_config(graph, nullptr), what);
}

FilterGraphPtr makePictureGraph(const AVFrame* sample, AVRational timeBase, const std::string& chain, int threads,
                                AVFilterContext*& source, AVFilterContext*& sink, const std::string& what) {
    FilterGraphPtr graph(avfilter_graph_alloc());
    if (!graph) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avfilter_graph_alloc"));
    graph->nb_threads = threads;
    const AVRational sar = sample->sample_aspect_ratio.num > 0 ? sample->sample_aspect_ratio : AVRational{1, 1};
    const std::string args = "video_size=" + std::to_string(sample->width) + 'x' + std::to_string(sample->height) +
                             ":pix_fmt=" + std::to_string(sample->format) + ":time_base=" + std::to_string(timeBase.num) +
                             '/' + std::to_string(timeBase.den) + ":pixel_aspect=" + std::to_string(sar.num) + '/' +
                             std::to_string(sar.den);
    check(avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph.get()),
          (what + " source").c_str());
    check(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph.get()),
          (what + " sink").c_str());
    linkFilterChain(graph.get(), source, sink, chain, (what + " graph").c_str());
    return graph;
}

PictureFilter::PictureFilter(const AVFrame* sample, AVRational timeBase, const std::string& chain) {
    // Slice threads for scaling large pictures.
    graph_ = makePictureGraph(sample, timeBase, chain, 0, source_, sink_, "picture filter");
    width_ = sample->width;
    height_ = sample->height;
    format_ = sample->format;
}

FramePtr PictureFilter::run(const AVFrame* frame) {
    FramePtr input = makeFrame();
    check(av_frame_ref(input.get(), frame), "av_frame_ref");
    input->pts = counter_++;
    check(av_buffersrc_add_frame(source_, input.get()), "picture filter");
    FramePtr output = makeFrame();
    check(av_buffersink_get_frame(sink_, output.get()), "picture filter");
    return output;
}

namespace {

// A picture as players show it on an SDR screen (HDR tone-mapped, wide-gamut SDR brought to
// BT.709's primaries), scaled, in BGRA. None where libswscale's matrix alone shows it right, or
// when the graph cannot be made or run (the plain conversion then stands in).
std::optional<Frame> displayedToBGRA(const AVFrame* frame, int width, int height) {
    const QString display = displayFilter(frameColour(frame));
    if (display.isEmpty()) return std::nullopt;
    FramePtr output;
    try {
        // Scaled first where zimg can take the scaled picture (4:2:0 of even sides), else after.
        const std::string scale = "scale=" + std::to_string(width) + ':' + std::to_string(height) + ":flags=bilinear,";
        const bool even = width % 2 == 0 && height % 2 == 0 && frame->width % 2 == 0 && frame->height % 2 == 0;
        const std::string chain = even ? scale + display.toStdString() + "format=bgra"
                                       : display.toStdString() + scale + "format=bgra";
        output = PictureFilter(frame, AVRational{1, 25}, chain).run(frame);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (output->width != width || output->height != height || output->format != AV_PIX_FMT_BGRA) return std::nullopt;
    Frame scaled(width, height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(scaled.data() + static_cast<std::ptrdiff_t>(y) * scaled.stride(),
                    output->data[0] + static_cast<std::ptrdiff_t>(y) * output->linesize[0], static_cast<std::size_t>(width) * 4);
    }
    return scaled;
}

}  // namespace

Frame scaledToBGRA(SwsPtr& scaler, const AVFrame* frame, int width, int height, int flags) {
    if (std::optional<Frame> displayed = displayedToBGRA(frame, width, height)) return std::move(*displayed);
    scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                      static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_BGRA, flags,
                                      nullptr, nullptr, nullptr));
    if (!scaler) {
        throw PlatformError(PlatformErrorCode::pictureConversion, QStringLiteral("The decoded picture format cannot be converted."));
    }
    // The picture as players read it: its matrix and range by its tags, untagged by its height.
    const VideoColour colour = frameColour(frame);
    const int* coefficients = sws_getCoefficients(swsColourspace(colour));
    const bool fullRange = !colour.rgb && isFullRange(colour);
    sws_setColorspaceDetails(scaler.get(), coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);

    Frame scaled(width, height);
    uint8_t* destination[4] = {scaled.data(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {scaled.stride(), 0, 0, 0};
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, destination, destinationStride);
    return scaled;
}

}  // namespace kivo::libav
