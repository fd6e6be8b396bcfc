#include "Engines/Shared/SourceDamage.h"

#include "Engines/Shared/EngineError.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavStreams.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace kivo::SourceDamage {

namespace {

// A stretch starts decoding this long before its first second at least (see find()).
constexpr double kWarmUpSeconds = 1.0;
// checkAllIntact cuts its spans into stretches of at least this many seconds: each opens its
// file and decodes a warm-up of its own.
constexpr double kShortestStretch = 60.0;
// How far a file's streams may run apart in its data: a checked stream of which no packet has
// come by the time the file's other packets are this far past the stretch's end has ended.
constexpr double kInterleaveSeconds = 10.0;
// What the stretches open at once may hold: each open file keeps its container's index (an MP4
// lists every packet: some 30 to 40 bytes each, 30 MB for a two-hour 60 fps film) and a few MB
// of read buffers and probing state.
constexpr std::int64_t kOpenFilesBudget = 256LL << 20;
constexpr std::int64_t kBytesPerIndexEntry = 40;
constexpr std::int64_t kBytesPerOpenFile = 8LL << 20;
// Files opened at once before their indexes' sizes are known.
constexpr std::size_t kFirstOpensAtOnce = 4;

QString libavText(int error) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

// How long a picture packet's units are: the size of the length before each unit, from the
// stream's configuration record (an H.264 "avcC", an HEVC "hvcC"); 0 when the units are not
// stored with lengths (start codes, another codec), and the packets are not looked at.
int unitLengthSize(const AVCodecParameters* parameters) {
    const std::uint8_t* extra = parameters->extradata;
    const int size = parameters->extradata_size;
    if (!extra) return 0;
    int lengthSize = 0;
    if (parameters->codec_id == AV_CODEC_ID_H264 && size >= 7 && extra[0] == 1) {
        lengthSize = (extra[4] & 3) + 1;
    } else if (parameters->codec_id == AV_CODEC_ID_HEVC && size >= 23 && (extra[0] || extra[1] || extra[2] > 1)) {
        lengthSize = (extra[21] & 3) + 1;
    }
    return lengthSize == 3 ? 0 : lengthSize;  // 3 is no valid size: the decoder's own concern
}

// Why the units of a picture packet of `size` bytes do not fill it as their lengths say; none
// when they do. Each unit is its length (big-endian, `lengthSize` bytes) and that many bytes, the
// first of which has its forbidden bit clear. A packet of start codes in a stream declared with
// lengths (some muxers write them; the decoder reads them) is not looked at. `read(at, count,
// bytes)` gives the packet's bytes from `at` and returns how many it gave: a packet the file ends
// inside is the cut-short check's concern, not judged here.
template <typename Read>
std::optional<QString> unitsDoNotFit(std::int64_t size, int lengthSize, Read&& read) {
    std::uint8_t head[5] = {};  // a length and the unit's first byte
    std::int64_t at = 0;
    while (at < size) {
        const std::int64_t want = std::min<std::int64_t>(lengthSize + 1, size - at);
        if (read(at, want, head) != want) return std::nullopt;
        if (at == 0 && lengthSize == 4 && size > 8 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1) {
            return std::nullopt;
        }
        // Zero bytes after the last whole unit (some muxers pad their samples): not a unit.
        if (want < lengthSize && std::all_of(head, head + want, [](std::uint8_t byte) { return byte == 0; })) {
            return std::nullopt;
        }
        if (want < lengthSize) return QStringLiteral("a unit's length runs past the packet's end");
        std::int64_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | head[i];
        at += lengthSize;
        if (length > size - at) {
            return QStringLiteral("a unit of %1 bytes in %2 bytes left of the packet").arg(length).arg(size - at);
        }
        if (length > 0 && (head[lengthSize] & 0x80)) return QStringLiteral("a unit's forbidden bit is set");
        at += length;
    }
    return std::nullopt;
}

// The units of a packet read whole.
std::optional<QString> unitsDoNotFit(const AVPacket* packet, int lengthSize) {
    return unitsDoNotFit(packet->size, lengthSize, [packet](std::int64_t at, std::int64_t count, std::uint8_t* bytes) {
        std::copy_n(packet->data + at, count, bytes);
        return count;
    });
}

// A file opened for reading at given places, closed with its end.
struct ReadOnlyFile {
    int fd = -1;
    explicit ReadOnlyFile(const QString& path) : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd >= 0) ::close(fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
};

// What a walk over an MP4's or MOV's index found: whether it could judge the picture stream
// (its index lists every packet), and the first damaged packet.
struct IndexWalk {
    bool judged = false;
    std::optional<Damage> damage;  // at the damaged packet's decode time
    std::optional<AVIndexEntry> damageEntry;
};

// Judges the picture's packets of [from, to) by the index of an MP4 or MOV, which lists every
// packet's place, size and decode time, reading only the units' lengths and first bytes (a few
// bytes of each packet, not its data). Not judged for another container, or an index that does
// not reach the stream's end (a fragmented file lists its later packets only as they are read).
IndexWalk walkIndexedUnits(AVFormatContext* format, int stream, int lengthSize, double origin, double from,
                           std::optional<double> to, const QString& source) {
    IndexWalk walk;
    if (!libav::timelineStartsAtZero(format)) return walk;
    AVStream* st = format->streams[stream];
    const int count = avformat_index_get_entries_count(st);
    if (count <= 0) return walk;
    const AVIndexEntry* last = avformat_index_get_entry(st, count - 1);
    const double listedTo = last ? libav::seconds(last->timestamp, st->time_base) - origin : 0;
    if (listedTo < std::min(libav::streamEnd(format, stream), to.value_or(listedTo + 2)) - 2) return walk;

    const ReadOnlyFile file(source);
    if (file.fd < 0) return walk;
    walk.judged = true;
    for (int i = 0; i < count; ++i) {
        if ((i & 255) == 0 && Task::isCancelled()) throw CancellationError();
        const AVIndexEntry* entry = avformat_index_get_entry(st, i);
        if (!entry || (entry->flags & AVINDEX_DISCARD_FRAME) || entry->pos < 0 || entry->size <= 0) continue;
        const double start = libav::seconds(entry->timestamp, st->time_base) - origin;
        if (to && start >= *to) break;
        // A packet that ends (where the next one starts) before the kept stretch does not count.
        const AVIndexEntry* next = i + 1 < count ? avformat_index_get_entry(st, i + 1) : nullptr;
        const double end = next ? libav::seconds(next->timestamp, st->time_base) - origin : start;
        if (end <= from && start < from) continue;
        const std::int64_t place = entry->pos;
        const std::optional<QString> why =
            unitsDoNotFit(entry->size, lengthSize, [&](std::int64_t at, std::int64_t want, std::uint8_t* bytes) {
                return static_cast<std::int64_t>(::pread(file.fd, bytes, static_cast<std::size_t>(want), place + at));
            });
        if (why) {
            walk.damage = Damage{stream, false, start, QString::fromUtf8(avcodec_get_name(st->codecpar->codec_id)), *why};
            walk.damageEntry = *entry;
            break;
        }
    }
    return walk;
}

// A packet's time in seconds from the presentation start (its decode time when it has no
// presentation time); none without either.
std::optional<double> packetTime(const AVPacket* packet, const AVStream* stream, double origin) {
    const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (stamp == AV_NOPTS_VALUE) return std::nullopt;
    return libav::seconds(stamp, stream->time_base) - origin;
}

// The presentation time of the packet an MP4's or MOV's index lists at `place` (the index gives
// its decode time, which runs ahead of it in a stream with reordered pictures): read from the
// key frame before it. `decodeTime` when the packet cannot be read.
double presentationTimeOf(const QString& source, int stream, const AVIndexEntry& entry, double decodeTime) {
    try {
        libav::InputFile file = libav::InputFile::open(source);
        AVFormatContext* format = file.get();
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
        }
        const double origin = libav::presentationOrigin(format);
        if (av_seek_frame(format, stream, entry.timestamp, AVSEEK_FLAG_BACKWARD) < 0) return decodeTime;
        libav::PacketPtr packet = libav::makePacket();
        while (av_read_frame(format, packet.get()) >= 0) {
            const bool found = packet->stream_index == stream && packet->pos == entry.pos;
            const bool beyond = packet->stream_index == stream && packet->dts != AV_NOPTS_VALUE && packet->dts > entry.timestamp;
            const std::optional<double> time = packetTime(packet.get(), format->streams[stream], origin);
            av_packet_unref(packet.get());
            if (found) return time.value_or(decodeTime);
            if (beyond) break;
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return decodeTime;
}

// Whether a sound stream's channels and rate are given once for the whole stream: AAC with the
// configuration record of an MP4, MOV or Matroska file, which every frame follows (a frame of
// another layout comes from damaged data). Sound that carries its configuration in its frames
// (AAC in ADTS or LATM, whose decoder reports the configuration it reads as the stream's own),
// and any MPEG-TS sound, may change its layout, as broadcasts do between programmes.
bool layoutIsFixed(const AVFormatContext* format, const AVCodecParameters* parameters) {
    if (parameters->codec_id != AV_CODEC_ID_AAC || parameters->extradata_size < 2 || !format->iformat) return false;
    const std::string_view container(format->iformat->name);
    return container.starts_with("mov") || container.starts_with("matroska");
}

// The sound decoder and what it has shown so far.
struct SoundCheck {
    int stream = -1;
    libav::CodecContextPtr decoder;
    libav::FramePtr frame = libav::makeFrame();
    int channels = 0;  // of the first decoded frame
    int sampleRate = 0;
    bool fixedLayout = false;  // see layoutIsFixed()
    // Where the stream starts, and whether the decoder has been given a packet: a stream's first
    // frame may be incomplete (a recording picked up mid-frame), which the decoder skips.
    double streamStart = 0;
    bool started = false;
    // A packet that did not decode: damage when more of the stream follows it, the stream's
    // cut-off end otherwise (the cut-short check judges a file's end).
    std::optional<Damage> pending;

    Damage damageAt(double at, const QString& reason) const {
        return Damage{stream, true, at, QString::fromUtf8(decoder->codec->name), reason};
    }

    void failed(double at, bool counts, bool first, int error) {
        if (counts && !first && !pending) pending = damageAt(at, libavText(error));
    }

    // The frames the decoder has ready; damage when one of them changes the sound's layout in a
    // stream whose layout is fixed. `counts`: the packet lies in the kept stretch; `first`: it is
    // the stream's first.
    std::optional<Damage> drain(double at, bool counts, bool first) {
        for (;;) {
            const int result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
            if (result < 0) {
                failed(at, counts, first, result);
                return std::nullopt;
            }
            const int frameChannels = frame->ch_layout.nb_channels;
            const int frameRate = frame->sample_rate;
            av_frame_unref(frame.get());
            if (channels == 0) {
                channels = frameChannels;
                sampleRate = frameRate;
            } else if (counts && fixedLayout && (frameChannels != channels || frameRate != sampleRate)) {
                return damageAt(at, QStringLiteral("the sound changes from %1 channels at %2 Hz to %3 channels at %4 Hz")
                                  .arg(channels)
                                  .arg(sampleRate)
                                  .arg(frameChannels)
                                  .arg(frameRate));
            }
        }
    }

    // A packet of the stream read: decoded unless `past` the stretch.
    std::optional<Damage> decode(const AVPacket* packet, double at, bool counts, bool past) {
        if (pending) return pending;  // more of the stream follows the failed packet
        if (past) return std::nullopt;
        const bool first = !started && at <= streamStart + 0.001;
        started = true;
        const int sent = avcodec_send_packet(decoder.get(), packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            failed(at, counts, first, sent);
            return std::nullopt;
        }
        return drain(at, counts, first);
    }

    // The decoder's last frames, at the end of the stretch.
    std::optional<Damage> finish(double at, bool counts) {
        if (pending) return std::nullopt;
        avcodec_send_packet(decoder.get(), nullptr);
        return drain(at, counts, false);
    }
};

}  // namespace

std::optional<Damage> find(const QString& source, double from, std::optional<double> to) {
    std::optional<libav::InputFile> opened;
    try {
        opened.emplace(libav::InputFile::open(source));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // the engine's own probe says what is wrong with the file
    }
    libav::InputFile& file = *opened;
    AVFormatContext* format = file.get();
    const double origin = libav::presentationOrigin(format);
    const int video = libav::firstStream(format, AVMEDIA_TYPE_VIDEO);
    const int lengthSize = video >= 0 ? unitLengthSize(format->streams[video]->codecpar) : 0;

    SoundCheck sound;
    sound.stream = libav::firstStream(format, AVMEDIA_TYPE_AUDIO);
    if (sound.stream >= 0) {
        const AVStream* stream = format->streams[sound.stream];
        try {
            sound.decoder = libav::openStreamDecoder(stream, 1, QString());
            sound.fixedLayout = layoutIsFixed(format, stream->codecpar);
            if (stream->start_time != AV_NOPTS_VALUE) sound.streamStart = libav::seconds(stream->start_time, stream->time_base) - origin;
        } catch (const std::exception&) {
            sound.stream = -1;  // no decoder: the routes say so
        }
    }
    // The picture by the index when it lists every packet (reading a few bytes of each packet),
    // else by its packets as they are read.
    IndexWalk walk = lengthSize > 0 ? walkIndexedUnits(format, video, lengthSize, origin, from, to, source) : IndexWalk{};
    if (walk.damage) walk.damage->at = presentationTimeOf(source, video, *walk.damageEntry, walk.damage->at);
    const int picture = lengthSize > 0 && !walk.judged ? video : -1;
    // The sound is decoded up to the picture's damage, if any: the earlier damage is named.
    std::optional<double> limit = to;
    if (walk.damage) limit = std::min(to.value_or(walk.damage->at), walk.damage->at);
    if (sound.stream < 0 && picture < 0) return walk.damage;
    // Outside an MP4 or MOV (whose reader steps over a discarded stream's packets by its index,
    // without reading them) the picture's packets are read in any case: they tell how far the
    // data has come when the sound has ended.
    const int clock = libav::timelineStartsAtZero(format) ? -1 : video;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int index = static_cast<int>(i);
        if (index != sound.stream && index != picture && index != clock) format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (from > 0) {
        // From the key frame before the kept stretch, a second early at least: a sound decoder
        // that starts mid-stream may complain of its first packet (an MP3's bit reservoir), which
        // must lie before the stretch. A file that cannot seek is read from its start.
        const double seekTo = std::max(0.0, from - kWarmUpSeconds) + origin;
        av_seek_frame(format, -1, static_cast<std::int64_t>(seekTo * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    }

    bool soundPast = sound.stream < 0;
    bool picturePast = picture < 0;
    std::optional<Damage> picturePending;  // as SoundCheck::pending
    double soundAt = from;
    double reached = from;  // the latest packet read
    libav::PacketPtr packet = libav::makePacket();
    for (;;) {
        if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
        const int result = av_read_frame(format, packet.get());
        if (result < 0) {
            // The end of the data, or data that cannot be read on: the rest is the routes' concern.
            if (file.isCancelled()) file.check(result, "Cannot read the media file's packets", source);
            break;
        }
        const int index = packet->stream_index;
        const AVStream* stream = format->streams[index];
        const std::optional<double> time = packetTime(packet.get(), stream, origin);
        const double start = time.value_or(index == sound.stream ? soundAt : from);
        const double end = start + std::max(0.0, libav::seconds(std::max<std::int64_t>(packet->duration, 0), stream->time_base));
        const bool past = limit && start >= *limit;
        const bool counts = !past && (end > from || start >= from);
        if (time) reached = std::max(reached, start);
        if (index == sound.stream) {
            soundAt = start;
            soundPast = soundPast || past;
            if (auto damage = sound.decode(packet.get(), start, counts, past)) return damage;
        } else if (index == picture) {
            if (picturePending) return picturePending;  // more of the stream follows the packet
            picturePast = picturePast || past;
            if (counts && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
                if (auto why = unitsDoNotFit(packet.get(), lengthSize)) {
                    picturePending =
                        Damage{picture, false, start, QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id)), *why};
                    limit = std::min(limit.value_or(start), start);  // the sound up to it, as for the index's damage
                }
            }
        }
        av_packet_unref(packet.get());
        if (soundPast && picturePast) break;
        // A checked stream none of whose packets has come by now has ended before the stretch's
        // end (sound that stops early): the rest of the file is not read.
        if (limit && reached >= *limit + kInterleaveSeconds) break;
    }
    if (sound.stream >= 0) {
        if (auto damage = sound.finish(soundAt, soundAt >= from)) return damage;
    }
    // A packet still pending failed with none of its stream after it: the stream's cut-off end
    // (at the data's end, or where the stream stops before the others), as a whole read finds it.
    return walk.damage;
}

namespace {

// The refusal of a damaged source: the window says the sentence; the log keeps the path, the
// codec and the decoder's text.
[[noreturn]] void refuse(const QString& source, const Damage& damage) {
    const QString kind = damage.sound ? QStringLiteral("audio") : QStringLiteral("video");
    const QString sentence =
        QStringLiteral("\u201c%1\u201d is damaged: its %2 (%3 stream %4) does not decode at %5 s, "
                       "so it cannot be read whole.")
            .arg(QFileInfo(source).fileName(), damage.sound ? QStringLiteral("sound") : QStringLiteral("picture"), kind,
                 QString::number(damage.stream), Numbers::fixed(std::max(0.0, damage.at), 1));
    throw withReason(EngineError(EngineErrorCode::damagedSource, sentence,
                                 QStringLiteral("%1: %2 stream %3 (%4) at %5 s: %6")
                                     .arg(source, kind, QString::number(damage.stream), damage.codec,
                                          Numbers::fixed(damage.at, 2), damage.reason)),
                     sentence);
}

// The length of the stretches the spans are cut into, at least; 0: kShortestStretch.
std::atomic<double> stretchSecondsForTesting{0};

// How much of a span there is to check, and what a stretch of it holds open.
struct SpanSize {
    double length = 0;  // to its `to`, or to its file's end (the later of its first picture and sound streams)
    std::int64_t openBytes = kBytesPerOpenFile;
};

// 0 long when the file cannot be opened (find() says nothing of it).
SpanSize measure(const Span& span) {
    SpanSize size;
    double end = span.to.value_or(0);
    try {
        const libav::InputFile file = libav::InputFile::open(span.source);
        if (!span.to) {
            for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
                const int stream = libav::firstStream(file.get(), type);
                if (stream >= 0) end = std::max(end, libav::streamEnd(file.get(), stream));
            }
        }
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            size.openBytes += kBytesPerIndexEntry * avformat_index_get_entries_count(file->streams[i]);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return size;
    }
    size.length = std::isfinite(end) ? std::max(0.0, end - span.from) : 0;
    return size;
}

}  // namespace

void checkIntact(const QString& source, double from, std::optional<double> to) {
    const std::optional<Damage> damage = find(source, from, to);
    if (damage) refuse(source, *damage);
}

void checkAllIntact(const std::vector<Span>& spans, const std::function<void(const Span&)>& before) {
    if (spans.empty()) return;
    const std::size_t width = Task::machineWidth();
    // Each span's own check and its size, one span a thread, a few files open at once.
    std::vector<std::exception_ptr> refusals(spans.size());
    std::vector<SpanSize> sizes(spans.size());
    Task::concurrentForEach(
        spans.size(),
        [&](std::size_t i) {
            try {
                if (before) before(spans[i]);
                sizes[i] = measure(spans[i]);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                refusals[i] = std::current_exception();
            }
        },
        std::min({spans.size(), width, kFirstOpensAtOnce}));
    if (Task::isCancelled()) throw CancellationError();
    // The spans before the first refused one are checked (it is the refusal unless one of them is
    // damaged), cut into stretches so that every core has about as much sound to decode.
    std::size_t checked = 0;
    double total = 0;
    std::int64_t openBytes = kBytesPerOpenFile;
    while (checked < spans.size() && !refusals[checked]) {
        openBytes = std::max(openBytes, sizes[checked].openBytes);
        total += sizes[checked++].length;
    }
    const double asked = stretchSecondsForTesting.load();
    const double stretch = asked > 0 ? asked : std::max(kShortestStretch, total / static_cast<double>(width));
    struct Stretch {
        std::size_t span;
        double from;
        std::optional<double> to;
    };
    std::vector<Stretch> stretches;
    for (std::size_t i = 0; i < checked; ++i) {
        const Span& span = spans[i];
        const double length = sizes[i].length;
        const auto count = static_cast<std::size_t>(std::max(1.0, std::ceil(length / stretch - 1e-6)));
        const double each = length / static_cast<double>(count);
        for (std::size_t k = 0; k < count; ++k) {
            // The last stretch runs to the span's own end, so a file's cut-off end stays its own.
            const std::optional<double> to =
                k + 1 == count ? span.to : std::optional<double>(span.from + each * static_cast<double>(k + 1));
            stretches.push_back({i, span.from + each * static_cast<double>(k), to});
        }
    }
    // As many stretches at once as the machine has cores, and as the files' indexes let stay
    // within the budget.
    const auto affordable = static_cast<std::size_t>(std::max<std::int64_t>(1, kOpenFilesBudget / openBytes));
    std::vector<std::optional<Damage>> found(stretches.size());
    Task::concurrentForEach(
        stretches.size(),
        [&](std::size_t k) { found[k] = find(spans[stretches[k].span].source, stretches[k].from, stretches[k].to); },
        std::min({stretches.size(), width, affordable}));
    if (Task::isCancelled()) throw CancellationError();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (refusals[i]) std::rethrow_exception(refusals[i]);
        const Damage* earliest = nullptr;
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            if (stretches[k].span == i && found[k] && (!earliest || found[k]->at < earliest->at)) earliest = &*found[k];
        }
        if (earliest) refuse(spans[i].source, *earliest);
    }
}

void setStretchSecondsForTesting(double seconds) { stretchSecondsForTesting = seconds; }

}  // namespace kivo::SourceDamage
