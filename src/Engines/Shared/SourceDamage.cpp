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

#include <fcntl.h>
#include <unistd.h>

namespace kivo::SourceDamage {

namespace {

// A stretch starts decoding this long before its first second at least (see find()).
constexpr double kWarmUpSeconds = 1.0;
// checkAllIntact cuts its spans into stretches of at least this many seconds: each opens its
// file and decodes a warm-up of its own.
constexpr double kShortestStretch = 60.0;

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
    std::optional<Damage> damage;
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

// The sound decoder and what it has shown so far.
struct SoundCheck {
    int stream = -1;
    libav::CodecContextPtr decoder;
    libav::FramePtr frame = libav::makeFrame();
    int channels = 0;  // of the first decoded frame
    int sampleRate = 0;
    // The stream's configuration is given once, by its container (an MP4's or Matroska's
    // decoder configuration): a frame of another layout comes from damaged data. A stream whose
    // every frame carries its own header (AAC in ADTS, as in MPEG-TS) may change its layout.
    bool fixedLayout = false;
    // A packet flagged corrupt that did not decode: damage when more of the stream follows it,
    // the data's cut-off end otherwise.
    std::optional<Damage> pending;

    Damage damageAt(double at, const QString& reason) const {
        return Damage{stream, true, at, QString::fromUtf8(decoder->codec->name), reason};
    }

    // The frames the decoder has ready; damage when one of them fails or changes the sound's
    // layout. `counts`: the packet lies in the kept stretch.
    std::optional<Damage> drain(double at, bool counts) {
        for (;;) {
            const int result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
            if (result < 0) {
                if (counts) return damageAt(at, libavText(result));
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

    std::optional<Damage> decode(const AVPacket* packet, double at, bool counts) {
        if (pending) return pending;  // more of the stream follows the failed packet
        const int sent = avcodec_send_packet(decoder.get(), packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            if (counts) {
                Damage damage = damageAt(at, libavText(sent));
                if (!(packet->flags & AV_PKT_FLAG_CORRUPT)) return damage;
                pending = damage;
            }
            return std::nullopt;
        }
        return drain(at, counts);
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
        try {
            sound.decoder = libav::openStreamDecoder(format->streams[sound.stream], 1, QString());
            sound.fixedLayout = format->streams[sound.stream]->codecpar->extradata_size > 0;
        } catch (const std::exception&) {
            sound.stream = -1;  // no decoder: the routes say so
        }
    }
    // The picture by the index when it lists every packet (reading a few bytes of each packet),
    // else by its packets as they are read.
    const IndexWalk walk =
        lengthSize > 0 ? walkIndexedUnits(format, video, lengthSize, origin, from, to, source) : IndexWalk{};
    const int picture = lengthSize > 0 && !walk.judged ? video : -1;
    // The sound is decoded up to the picture's damage, if any: the earlier damage is named.
    std::optional<double> limit = to;
    if (walk.damage) limit = std::min(to.value_or(walk.damage->at), walk.damage->at);
    if (sound.stream < 0 && picture < 0) return walk.damage;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int index = static_cast<int>(i);
        if (index != sound.stream && index != picture) format->streams[i]->discard = AVDISCARD_ALL;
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
    double soundAt = from;
    bool atEnd = false;
    libav::PacketPtr packet = libav::makePacket();
    for (;;) {
        if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
        const int result = av_read_frame(format, packet.get());
        if (result < 0) {
            // The end of the data, or data that cannot be read on: the rest is the routes' concern.
            if (file.isCancelled()) file.check(result, "Cannot read the media file's packets", source);
            atEnd = true;
            break;
        }
        const int index = packet->stream_index;
        const AVStream* stream = format->streams[index];
        const std::optional<double> time = packetTime(packet.get(), stream, origin);
        const double start = time.value_or(index == sound.stream ? soundAt : from);
        const double end = start + std::max(0.0, libav::seconds(std::max<std::int64_t>(packet->duration, 0), stream->time_base));
        const bool past = limit && start >= *limit;
        const bool counts = !past && (end > from || start >= from);
        if (index == sound.stream) {
            soundAt = start;
            soundPast = soundPast || past;
            if (!past) {
                if (auto damage = sound.decode(packet.get(), start, counts)) return damage;
            }
        } else if (index == picture) {
            picturePast = picturePast || past;
            if (counts && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
                if (auto why = unitsDoNotFit(packet.get(), lengthSize)) {
                    return Damage{picture, false, start,
                                  QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id)), *why};
                }
            }
        }
        av_packet_unref(packet.get());
        if (soundPast && picturePast) break;
    }
    // A failed packet flagged corrupt at the stretch's end, with more of the stream after it.
    if (sound.pending && !atEnd) return sound.pending;
    if (sound.stream >= 0 && !sound.pending) {
        // The decoder's last frames.
        avcodec_send_packet(sound.decoder.get(), nullptr);
        if (auto damage = sound.drain(soundAt, soundAt >= from)) return damage;
    }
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

// How much of a span there is to check: to its `to`, or to its file's end (the later of its
// first picture and sound streams). 0 when the file cannot be opened (find() says nothing of it).
double keptLength(const Span& span) {
    double end = span.to.value_or(0);
    if (!span.to) {
        try {
            const libav::InputFile file = libav::InputFile::open(span.source);
            for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
                const int stream = libav::firstStream(file.get(), type);
                if (stream >= 0) end = std::max(end, libav::streamEnd(file.get(), stream));
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            return 0;
        }
    }
    return std::isfinite(end) ? std::max(0.0, end - span.from) : 0;
}

}  // namespace

void checkIntact(const QString& source, double from, std::optional<double> to) {
    const std::optional<Damage> damage = find(source, from, to);
    if (damage) refuse(source, *damage);
}

void checkAllIntact(const std::vector<Span>& spans, const std::function<void(const Span&)>& before) {
    if (spans.empty()) return;
    const std::size_t width = Task::machineWidth();
    // Each span's own check and its length, one span a thread.
    std::vector<std::exception_ptr> refusals(spans.size());
    std::vector<double> lengths(spans.size(), 0);
    Task::concurrentForEach(
        spans.size(),
        [&](std::size_t i) {
            try {
                if (before) before(spans[i]);
                lengths[i] = keptLength(spans[i]);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                refusals[i] = std::current_exception();
            }
        },
        std::min(spans.size(), width));
    if (Task::isCancelled()) throw CancellationError();
    // The spans before the first refused one are checked (it is the refusal unless one of them is
    // damaged), cut into stretches so that every core has about as much sound to decode.
    std::size_t checked = 0;
    double total = 0;
    while (checked < spans.size() && !refusals[checked]) total += lengths[checked++];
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
        const auto count = static_cast<std::size_t>(std::max(1.0, std::ceil(lengths[i] / stretch - 1e-6)));
        const double each = lengths[i] / static_cast<double>(count);
        for (std::size_t k = 0; k < count; ++k) {
            // The last stretch runs to the span's own end, so a file's cut-off end stays its own.
            const std::optional<double> to =
                k + 1 == count ? span.to : std::optional<double>(span.from + each * static_cast<double>(k + 1));
            stretches.push_back({i, span.from + each * static_cast<double>(k), to});
        }
    }
    std::vector<std::optional<Damage>> found(stretches.size());
    Task::concurrentForEach(
        stretches.size(),
        [&](std::size_t k) { found[k] = find(spans[stretches[k].span].source, stretches[k].from, stretches[k].to); },
        std::min(stretches.size(), width));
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
