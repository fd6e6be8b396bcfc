// The concat copy route: ffmpeg's concat demuxer reads the clip files one after the other and
// stream-copies every packet into the output, with no decoding and no encoding.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/SoundTracks.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/PresentationOrder.h"
#include "Platform/Tools/ConcatList.h"
#include "Engines/Join/VideoJoinerFFmpegRunner.h"
#include "Engines/Join/VideoJoinerSound.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace kivo::VideoJoiner {

void refuseOutputOverwritingInput(const std::vector<VideoItem>& clips, const QString& output) {
    const QString target = FileOps::standardizedPath(output);
    for (const VideoItem& clip : clips) {
        if (FileOps::standardizedPath(clip.url) == target) {
            throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                                   output + QStringLiteral(": the output would replace one of the clips"));
        }
    }
}

void removeExistingOutput(const QString& output) {
    // A failed removal of a plain file is left to ffmpeg's "-y"; a folder or a symlink is never
    // removed and never written through.
    if (FileOps::removeFile(output) == FileOps::RemoveResult::refused) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               output + QStringLiteral(": a folder or a link is in the output's place"));
    }
}

std::optional<double> outlastedMediaEnd(const QString& clip) {
    try {
        const libav::InputFile file = libav::InputFile::open(clip);
        if (file->duration == AV_NOPTS_VALUE || file->duration <= 0) return std::nullopt;
        const double end = libav::mediaEnd(file.get());
        if (end > 0 && end < static_cast<double>(file->duration) / AV_TIME_BASE - 0.001) return end;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Not readable here: the copy reports the file.
    }
    return std::nullopt;
}

bool tablesInHeaderOnly(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    qint64 at = 0;
    // A movie has a handful of top-level boxes; thousands are a fragmented stream's.
    for (int boxes = 0; at < size; ++boxes) {
        if (boxes > 1000 || !file.seek(at)) return false;
        const QByteArray head = file.read(16);
        if (head.size() < 8) return false;
        const auto byte = [&head](int i) { return quint64(quint8(head[i])); };
        quint64 length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        if (head.mid(4, 4) == "moof") return false;
        if (length == 1) {
            if (head.size() < 16) return false;
            length = 0;
            for (int i = 8; i < 16; ++i) length = (length << 8) | byte(i);
        } else if (length == 0) {
            return true;  // the last box runs to the file's end
        }
        // A box cut short: the file is read as it is.
        if (length < 8 || length > quint64(size - at)) return false;
        at += qint64(length);
    }
    return true;
}

namespace {

// The picture's decoder setup as the file's header states it: its codec and what the decoder is
// given before any packet (an H.264 stream's parameter sets); none when it cannot be read here.
std::optional<QByteArray> pictureSetup(const QString& clip) {
    try {
        const libav::InputFile file = libav::InputFile::open(clip);
        const int stream = libav::pictureStream(file.get());
        if (stream < 0) return std::nullopt;
        const AVCodecParameters* parameters = file->streams[stream]->codecpar;
        QByteArray setup = QByteArray::number(int(parameters->codec_id)) + ':';
        if (parameters->extradata && parameters->extradata_size > 0) {
            setup.append(reinterpret_cast<const char*>(parameters->extradata), parameters->extradata_size);
        }
        return setup;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // not readable here: the copy reports the file
    }
}

// A sound packet lasts its codec frame where the codec states one (the priming and padding in
// the first and last are played whole); else as its container states, rounded to `stated`.
double soundPacketLength(const AVStream* stream, std::int64_t duration, std::optional<double>& stated) {
    const AVCodecParameters* par = stream->codecpar;
    if (par->frame_size > 0 && par->sample_rate > 0) return double(par->frame_size) / par->sample_rate;
    stated = av_q2d(stream->time_base);
    return libav::seconds(duration, stream->time_base);
}

// A packet that states no length lasts until the next one (the last one as the one before).
// A stated length within a tick of the time to the next packet is that time, rounded by the
// container (Matroska counts milliseconds: a DTS frame of 10.67 ms is stated as 10).
void settleLengths(CopiedSoundPackets& packets, const std::optional<double>& stated) {
    for (std::size_t i = 0; i < packets.length.size(); ++i) {
        if (stated && packets.length[i] > 0 && i + 1 < packets.at.size()) {
            const double next = packets.at[i + 1] - packets.at[i];
            if (std::abs(next - packets.length[i]) <= *stated * 1.001) packets.length[i] = next;
        }
        if (packets.length[i] > 0) continue;
        if (i + 1 < packets.at.size()) {
            packets.length[i] = std::max(packets.at[i + 1] - packets.at[i], 0.0);
        } else if (i > 0) {
            packets.length[i] = packets.length[i - 1];
        }
    }
}

// Sound a movie's demuxer hands out sample by sample, as its tables list them: AAC and PCM.
// (Others, AC-3 say, go through a parser that may split samples and tells their frames' length as
// they are read.)
bool readAsTabled(const AVCodecParameters* par) {
    return par->codec_id == AV_CODEC_ID_AAC ||
           (par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT);
}

// Fills `times.packets` from a movie's sample tables, which the demuxer has read whole when the
// file opened: each entry is a packet as a read returns it (its time, an edit list's hidden
// samples marked, not left out), the next entry's time ending it and the track's length the
// last. Refused (nothing filled) for a file whose tables may not hold every packet yet (a
// fragmented movie adds its fragments' samples as they are read) and for sound a read would
// parse.
bool indexedSound(AVFormatContext* format, const QString& clip, CopiedClipTimes& times) {
    if (!libav::timelineStartsAtZero(format) || !tablesInHeaderOnly(clip)) return false;
    std::vector<CopiedSoundPackets> packets(times.sounds.size());
    for (std::size_t k = 0; k < times.sounds.size(); ++k) {
        const AVStream* stream = format->streams[times.sounds[k]];
        if (!readAsTabled(stream->codecpar)) return false;
        const int count = avformat_index_get_entries_count(stream);
        if (count <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return false;
        std::optional<double> stated;
        CopiedSoundPackets& track = packets[k];
        track.at.reserve(std::size_t(count));
        track.length.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
            const AVIndexEntry* next = i + 1 < count ? avformat_index_get_entry(const_cast<AVStream*>(stream), i + 1) : nullptr;
            if (!entry || entry->timestamp == AV_NOPTS_VALUE) return false;
            // The demuxer ends the last packet where the track's length does.
            const std::int64_t end = next ? next->timestamp : stream->duration;
            track.at.push_back(libav::seconds(entry->timestamp, stream->time_base));
            track.length.push_back(soundPacketLength(stream, end - entry->timestamp, stated));
        }
        settleLengths(track, stated);
    }
    times.packets = std::move(packets);
    return true;
}

}  // namespace

std::optional<CopiedClipTimes> copiedClipTimes(const QString& clip, PacketSource byIndex) {
    try {
        const libav::InputFile file = libav::InputFile::open(clip);
        AVFormatContext* format = file.get();
        CopiedClipTimes times;
        times.fileStart = format->start_time == AV_NOPTS_VALUE ? 0 : double(format->start_time) / AV_TIME_BASE;
        times.duration = format->duration == AV_NOPTS_VALUE ? 0 : double(format->duration) / AV_TIME_BASE;
        times.timelineAtZero = libav::timelineStartsAtZero(format);
        const int picture = libav::pictureStream(format);
        std::vector<int> track(format->nb_streams, -1);
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            track[i] = int(times.sounds.size());
            times.sounds.push_back(int(i));
            times.bitRates.push_back(format->streams[i]->codecpar->bit_rate);
        }
        times.packets.resize(times.sounds.size());
        if (picture >= 0) {
            const AVStream* stream = format->streams[picture];
            if (stream->start_time != AV_NOPTS_VALUE) times.pictureStart = libav::seconds(stream->start_time, stream->time_base);
            const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) times.frame = av_q2d(av_inv_q(rate));
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
                times.pictureLength = libav::seconds(stream->duration, stream->time_base);
            }
        }
        // Only the sound is read, and the picture where its end is told by its packets alone.
        const bool readPicture = !times.timelineAtZero && picture >= 0;
        // A movie's index already holds every sound packet's time: nothing is read.
        if (byIndex != PacketSource::read) {
            if (!readPicture && indexedSound(format, clip, times)) return times;
            if (byIndex == PacketSource::indexOnly) return std::nullopt;
        }
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const bool read = track[i] >= 0 || (readPicture && int(i) == picture);
            format->streams[i]->discard = read ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        // Per track, the time base its packets' stated lengths are rounded to (none: each length
        // is its codec frame's).
        std::vector<std::optional<double>> stated(times.sounds.size());
        const libav::PacketPtr packet = libav::makePacket();
        for (int read; (read = av_read_frame(format, packet.get())) != AVERROR_EOF;) {
            file.check(read, "read a sound packet", clip);
            const int index = packet->stream_index;
            const AVStream* stream = format->streams[index];
            const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (pts != AV_NOPTS_VALUE && index == picture && readPicture) {
                const double from = libav::seconds(pts, stream->time_base);
                const double length = packet->duration > 0 ? libav::seconds(packet->duration, stream->time_base) : times.frame;
                times.pictureEnd = std::max(times.pictureEnd.value_or(from + length), from + length);
            } else if (pts != AV_NOPTS_VALUE && track[index] >= 0) {
                const double length = soundPacketLength(stream, packet->duration, stated[std::size_t(track[index])]);
                CopiedSoundPackets& packets = times.packets[std::size_t(track[index])];
                packets.at.push_back(libav::seconds(pts, stream->time_base));
                packets.length.push_back(length);
            }
            av_packet_unref(packet.get());
        }
        for (std::size_t k = 0; k < times.packets.size(); ++k) settleLengths(times.packets[k], stated[k]);
        if (times.pictureStart && times.pictureEnd) times.pictureLength = *times.pictureEnd - *times.pictureStart;
        return times;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // not readable here: the copy reports the file
    }
}

bool piecesOfOneRecording(const std::vector<CopiedClipTimes>& clips) {
    if (clips.size() < 2) return false;
    for (std::size_t c = 1; c < clips.size(); ++c) {
        const CopiedClipTimes& before = clips[c - 1];
        const CopiedClipTimes& piece = clips[c];
        if (before.timelineAtZero || piece.timelineAtZero) return false;
        if (!before.pictureEnd || !piece.pictureStart || std::abs(*piece.pictureStart - *before.pictureEnd) > piece.frame / 2) {
            return false;
        }
        if (piece.fileStart <= before.fileStart || before.packets.size() != piece.packets.size()) return false;
        for (std::size_t k = 0; k < piece.packets.size(); ++k) {
            const CopiedSoundPackets& a = before.packets[k];
            const CopiedSoundPackets& b = piece.packets[k];
            if (a.at.empty() || b.at.empty()) return false;
            const double end = a.at.back() + a.length.back();
            if (std::abs(b.at.front() - end) > b.length.front() / 2) return false;
        }
    }
    return true;
}

std::optional<std::vector<CopiedClipTimes>> recordingPieces(const QStringList& clips) {
    if (clips.size() < 2) return std::nullopt;
    // The clips side by side. (A movie's timeline starts at zero: its times never tell where
    // another file stopped, and its packets are not read.)
    std::vector<std::optional<CopiedClipTimes>> read(std::size_t(clips.size()));
    Task::concurrentForEach(read.size(), [&](std::size_t c) { read[c] = copiedClipTimes(clips[int(c)]); });
    std::vector<CopiedClipTimes> times;
    for (std::optional<CopiedClipTimes>& clip : read) {
        if (!clip) return std::nullopt;
        times.push_back(std::move(*clip));
    }
    if (!piecesOfOneRecording(times)) return std::nullopt;
    return times;
}

CopiedSoundPlan copiedSoundPlan(const std::vector<CopiedClipTimes>& clips, const std::vector<ConcatList::Entry>& entries) {
    CopiedSoundPlan plan;
    for (const ConcatList::Entry& entry : entries) plan.durations.push_back(entry.duration);
    plan.durations.resize(clips.size());
    if (clips.size() < 2) return plan;
    plan.pieces = piecesOfOneRecording(clips);
    if (plan.pieces) {
        // Each piece lasts until the next one starts: every packet keeps its place on the
        // recording's clock.
        for (std::size_t c = 0; c + 1 < clips.size(); ++c) plan.durations[c] = clips[c + 1].fileStart - clips[c].fileStart;
    }
    // Where the demuxer places each clip (its file's times from `fileStart` on, after the
    // clips before it) and its picture on the joined timeline.
    std::vector<double> offsets, pictures;
    double at = 0;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        offsets.push_back(at - clips[c].fileStart);
        pictures.push_back(at + clips[c].pictureStart.value_or(clips[c].fileStart) - clips[c].fileStart);
        at += plan.durations[c].value_or(clips[c].duration);
    }
    const CopiedClipTimes& last = clips.back();
    if (last.pictureStart && last.pictureLength) pictures.push_back(pictures.back() + *last.pictureLength);
    plan.offsets = offsets;
    const double frame = clips.front().frame;
    const std::size_t tracks = clips.front().packets.size();
    std::vector<PacketPlacement> placed;
    bool off = false;
    for (std::size_t k = 0; k < tracks; ++k) {
        std::vector<CopiedSoundPackets> track;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            // A clip without the track: the demuxer's copy is kept as it is.
            if (clips[c].packets.size() != tracks || clips[c].packets[k].at.empty()) return plan;
            CopiedSoundPackets packets = clips[c].packets[k];
            for (double& t : packets.at) t += offsets[c];
            track.push_back(std::move(packets));
        }
        PacketPlacement copied = everyPacket(track);
        if (std::abs(copied.worst) <= frame) {
            plan.worst = std::max(plan.worst, std::abs(copied.worst));
            placed.push_back(std::move(copied));
            continue;
        }
        off = true;
        PacketPlacement placement = placedPackets(track, pictures);
        if (std::abs(placement.worst) > frame) {
            plan.encoded.push_back({k, clips.front().bitRates[k]});
            continue;
        }
        plan.worst = std::max(plan.worst, std::abs(placement.worst));
        placed.push_back(std::move(placement));
    }
    if (off && plan.encoded.empty()) plan.placed = std::move(placed);
    return plan;
}

namespace {

// One clip's sound packets that the placement keeps, in the order a read returns them, each
// with its track, and the time base and frame size of the stream it came from.
struct KeptSound {
    struct Packet {
        int track = 0;
        libav::PacketPtr packet;
        AVRational timeBase{0, 1};
        int frameSize = 0;
    };
    std::vector<Packet> packets;
};

// Reads the packets of `clip` (the c-th of the join) that `placed` keeps, on a handle of its own.
KeptSound keptSound(const QString& clip, std::size_t c, const std::vector<int>& sounds, std::size_t tracks,
                    const std::vector<PacketPlacement>& placed) {
    // The sound's packets lie between the picture's: read where they are.
    const libav::InputFile file = libav::InputFile::open(clip, libav::InputFile::Reading::inPlaces);
    std::vector<int> track(file->nb_streams, -1);
    for (std::size_t k = 0; k < sounds.size() && k < tracks; ++k) {
        if (sounds[k] >= 0 && sounds[k] < int(file->nb_streams)) track[std::size_t(sounds[k])] = int(k);
    }
    for (unsigned i = 0; i < file->nb_streams; ++i) file->streams[i]->discard = track[i] >= 0 ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    KeptSound kept;
    std::vector<std::size_t> counted(tracks, 0);
    for (;;) {
        libav::PacketPtr packet = libav::makePacket();
        const int read = av_read_frame(file.get(), packet.get());
        if (read == AVERROR_EOF) break;
        file.check(read, "read a sound packet", clip);
        const int k = packet->stream_index >= 0 && packet->stream_index < int(track.size()) ? track[std::size_t(packet->stream_index)] : -1;
        const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (k < 0 || pts == AV_NOPTS_VALUE) continue;
        const std::size_t n = counted[std::size_t(k)]++;
        const auto [from, to] = placed[std::size_t(k)].kept[c];
        if (n < from || n >= to) continue;
        const AVStream* source = file->streams[packet->stream_index];
        kept.packets.push_back({k, std::move(packet), source->time_base, source->codecpar->frame_size});
    }
    return kept;
}

// How many clips' kept sound is read side by side: a machine's width, fewer where their sound
// (at its stated rate) would hold more than a few hundred megabytes at once.
std::size_t clipsReadAtOnce(const std::vector<CopiedClipTimes>& times, std::size_t from) {
    constexpr double kHeldBytes = 256.0 * 1024 * 1024;
    const std::size_t width = std::max<std::size_t>(Task::machineWidth(), 1);
    double held = 0;
    std::size_t count = 0;
    for (std::size_t c = from; c < times.size() && count < width; ++c, ++count) {
        double bytes = 0;
        for (std::size_t k = 0; k < times[c].bitRates.size(); ++k) {
            const double rate = times[c].bitRates[k] > 0 ? double(times[c].bitRates[k]) : 512000.0;
            bytes += rate / 8 * std::max(times[c].duration, 0.0);
        }
        if (count > 0 && held + bytes > kHeldBytes) break;
        held += bytes;
    }
    return std::max<std::size_t>(count, 1);
}

// Writes the copy's sound tracks, each clip's placed packets back to back on the concat list's
// clock (`offsets`: per clip, what the demuxer adds to its file's times), into `path` (MP4). The
// clips are read side by side (each read seeks from one sound chunk to the next through the
// clip's pictures) and written in turn.
void writePlacedSound(const QStringList& clips, const std::vector<CopiedClipTimes>& times, const CopiedSoundPlan& plan,
                      const QString& path) {
    const std::vector<PacketPlacement>& placed = plan.placed;
    const std::vector<double>& offsets = plan.offsets;
    AVFormatContext* raw = nullptr;
    libav::check(avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr), "mp4 muxer");
    libav::OutputFormatPtr output(raw);
    std::vector<AVRational> rates;
    {
        // The tracks are the first clip's.
        const libav::InputFile first = libav::InputFile::open(clips.front());
        for (const int index : times.front().sounds) {
            const AVStream* source = first->streams[index];
            AVStream* stream = avformat_new_stream(output.get(), nullptr);
            if (!stream) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("no room for a sound track"));
            libav::check(avcodec_parameters_copy(stream->codecpar, source->codecpar), "copy a sound track's parameters");
            stream->codecpar->codec_tag = 0;
            const int rate = source->codecpar->sample_rate > 0 ? source->codecpar->sample_rate : 48000;
            stream->time_base = AVRational{1, rate};
            rates.push_back(stream->time_base);
            av_dict_copy(&stream->metadata, source->metadata, 0);
            stream->disposition = source->disposition;
        }
    }
    const QByteArray url = libav::fileUrl(path);
    libav::check(avio_open2(&output->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, nullptr), "open the sound file", path);
    libav::check(avformat_write_header(output.get(), nullptr), "write the sound file's header", path);
    // Where each track's next packet goes, in its samples.
    std::vector<std::int64_t> next(rates.size(), AV_NOPTS_VALUE);
    for (std::size_t from = 0; from < std::size_t(clips.size());) {
        const std::size_t count = clipsReadAtOnce(times, from);
        std::vector<KeptSound> read(count);
        Task::concurrentForEach(count, [&](std::size_t i) {
            read[i] = keptSound(clips[int(from + i)], from + i, times[from + i].sounds, rates.size(), placed);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t c = from + i;
            for (KeptSound::Packet& kept : read[i].packets) {
                AVPacket* packet = kept.packet.get();
                const AVRational rate = rates[std::size_t(kept.track)];
                std::int64_t& at = next[std::size_t(kept.track)];
                const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (at == AV_NOPTS_VALUE) {
                    // The first packet keeps its place (and the priming its edit list hides).
                    at = std::llround((libav::seconds(pts, kept.timeBase) + offsets[c]) * rate.den / rate.num);
                } else {
                    av_packet_free_side_data(packet);
                }
                const std::int64_t length = kept.frameSize > 0 ? kept.frameSize : av_rescale_q(packet->duration, kept.timeBase, rate);
                packet->pts = packet->dts = at;
                packet->duration = length;
                packet->pos = -1;
                packet->stream_index = kept.track;
                at += length;
                libav::check(av_interleaved_write_frame(output.get(), packet), "write a sound packet", path);
            }
            read[i].packets.clear();
        }
        from += count;
    }
    libav::check(av_write_trailer(output.get()), "finish the sound file", path);
}

}  // namespace

QStringList concatDemuxerInputArguments(const QString& listPath) {
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-stats_period"),
            QStringLiteral("0.5"),
            QStringLiteral("-y"),
            QStringLiteral("-fflags"),
            QStringLiteral("+genpts"),
            QStringLiteral("-f"),
            QStringLiteral("concat"),
            QStringLiteral("-safe"),
            QStringLiteral("0"),
            QStringLiteral("-i"),
            listPath};
}

namespace {

// Subtitles whose cues are bytes of their own form, not characters, though libav counts them as
// text: line-21 captions (byte pairs), teletext pages, ARIB captions and Blu-ray text streams.
bool hasBinaryCues(AVCodecID codec) {
    return codec == AV_CODEC_ID_EIA_608 || codec == AV_CODEC_ID_DVB_TELETEXT || codec == AV_CODEC_ID_ARIB_CAPTION ||
           codec == AV_CODEC_ID_HDMV_TEXT_SUBTITLE;
}

}  // namespace

std::vector<CopiedSubtitle> subtitlesForCopy(const QString& clip) {
    std::vector<CopiedSubtitle> subtitles;
    try {
        const libav::InputFile file = libav::InputFile::open(clip);
        const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            const AVCodecParameters* par = file->streams[i]->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
            const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
            CopiedSubtitle subtitle;
            subtitle.codecName = descriptor ? QString::fromLatin1(descriptor->name) : QStringLiteral("unknown");
            const bool movText = avcodec_find_encoder(AV_CODEC_ID_MOV_TEXT) != nullptr;
            if (mp4 && avformat_query_codec(mp4, par->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
                subtitle.carry = SubtitleCarry::copy;
            } else if (hasBinaryCues(par->codec_id)) {
                // Never read as text. Line-21 captions decode to their text, which MP4's holds;
                // the others decode to pictures or not at all here, and are left out.
                subtitle.textCues = false;
                subtitle.carry = par->codec_id == AV_CODEC_ID_EIA_608 && movText && avcodec_find_decoder(par->codec_id)
                                     ? SubtitleCarry::movText
                                     : SubtitleCarry::leftOut;
            } else if (descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) && movText) {
                subtitle.carry = SubtitleCarry::movText;
            } else {
                subtitle.carry = SubtitleCarry::leftOut;
            }
            subtitles.push_back(subtitle);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Not readable here: the copy reports the file.
    }
    return subtitles;
}

namespace {

// Whether `bytes` is UTF-8, and whether it holds anything beyond ASCII.
bool isUtf8(const std::uint8_t* bytes, int size, bool& beyondAscii) {
    int i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        std::uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > size) return false;
        for (int k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        beyondAscii = true;
        i += length;
    }
    return true;
}

// Whether every byte of `bytes` is a character of Windows-1252 (five bytes name none).
bool isWindows1252(const std::uint8_t* bytes, int size) {
    for (int i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) return false;
    }
    return true;
}

}  // namespace

void readSubtitleCharacterSets(std::vector<CopiedSubtitle>& subtitles, const QStringList& clips) {
    const auto readsCues = [](const CopiedSubtitle& s) { return s.carry == SubtitleCarry::movText && s.textCues; };
    const bool anyText = std::any_of(subtitles.begin(), subtitles.end(), readsCues);
    if (!anyText) return;
    struct Cues {
        bool utf8BeyondAscii = false;
        bool allWindows1252 = true;
        QStringList notUtf8;
    };
    std::vector<Cues> cues(subtitles.size());
    for (const QString& clip : clips) {
        try {
            const libav::InputFile file = libav::InputFile::open(clip);
            // The file's subtitle tracks by stream, counted as the concat demuxer counts them.
            std::vector<int> track(file->nb_streams, -1);
            std::vector<int> counted(file->nb_streams, 0);
            int next = 0;
            for (unsigned i = 0; i < file->nb_streams; ++i) {
                if (file->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
                if (next < static_cast<int>(subtitles.size()) && readsCues(subtitles[next])) {
                    track[i] = next;
                }
                ++next;
            }
            const libav::PacketPtr packet = libav::makePacket();
            while (av_read_frame(file.get(), packet.get()) >= 0) {
                const int j = packet->stream_index >= 0 && packet->stream_index < static_cast<int>(track.size())
                                  ? track[packet->stream_index]
                                  : -1;
                if (j >= 0 && packet->size > 0) {
                    const int cue = ++counted[packet->stream_index];
                    Cues& seen = cues[j];
                    bool beyondAscii = false;
                    if (isUtf8(packet->data, packet->size, beyondAscii)) {
                        seen.utf8BeyondAscii = seen.utf8BeyondAscii || beyondAscii;
                    } else {
                        seen.allWindows1252 = seen.allWindows1252 && isWindows1252(packet->data, packet->size);
                        const AVStream* stream = file->streams[packet->stream_index];
                        const double at = packet->pts == AV_NOPTS_VALUE
                                              ? 0.0
                                              : static_cast<double>(packet->pts) * av_q2d(stream->time_base);
                        seen.notUtf8 << QStringLiteral("%1, cue %2 at %3 s")
                                            .arg(QFileInfo(clip).fileName())
                                            .arg(cue)
                                            .arg(QString::number(at, 'f', 3));
                    }
                }
                av_packet_unref(packet.get());
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Not readable here: the copy reports the file.
        }
    }
    for (std::size_t j = 0; j < subtitles.size(); ++j) {
        if (cues[j].notUtf8.isEmpty()) continue;
        if (cues[j].allWindows1252 && !cues[j].utf8BeyondAscii) {
            subtitles[j].characterSet = QStringLiteral("CP1252");
        } else {
            subtitles[j].leftOutCues = cues[j].notUtf8;
        }
    }
}

QStringList concatCopyArguments(const QString& listPath, const QString& outputPath,
                                std::optional<std::int64_t> indexReserve, const std::vector<MediaTrack>& soundTracks,
                                const std::vector<CopiedSubtitle>& subtitles, const PictureStream& picture,
                                const std::vector<PlacedSound>& placedSound, const std::optional<QString>& soundFile,
                                const std::vector<PlacedCaptions>& captions, bool picturesAsStored) {
    // ffmpeg's own choice of streams takes one sound track: several are all mapped, in order,
    // with the picture and the subtitles, and keep their flags. Subtitles MP4 cannot hold as they
    // are are mapped one by one: text goes in as MP4's own text, pictures are left out (the copy
    // of the sound tracks never fails over them).
    const bool subtitlesChanged = std::any_of(subtitles.begin(), subtitles.end(), [](const CopiedSubtitle& s) {
        return s.carry != SubtitleCarry::copy;
    });
    // The picture is named beside any other video stream: ffmpeg's own choice takes the largest
    // picture, and the concat demuxer drops the mark of an attached one.
    const QString video = picture.specifier(0);
    // Placed sound comes from its own file, every track of it.
    const QString sound = soundFile ? QStringLiteral("1:a")
                                    : (soundTracks.size() < 2 ? QStringLiteral("0:a?") : QStringLiteral("0:a"));
    // Placed captions come from their own files, after the list and the sound file.
    const auto captionInput = [&](std::size_t j) -> std::optional<int> {
        for (std::size_t k = 0; k < captions.size(); ++k) {
            if (captions[k].track == j) return int(k) + (soundFile ? 2 : 1);
        }
        return std::nullopt;
    };
    QStringList streams;
    QStringList subtitleCodecs;
    if (subtitlesChanged) {
        streams << QStringLiteral("-map") << video << QStringLiteral("-map") << sound;
        int written = 0;
        for (std::size_t j = 0; j < subtitles.size(); ++j) {
            if (subtitles[j].carry == SubtitleCarry::leftOut) continue;
            const std::optional<int> placed = captionInput(j);
            streams << QStringLiteral("-map")
                    << (placed ? QStringLiteral("%1:s:0").arg(*placed) : QStringLiteral("0:s:%1").arg(j));
            if (subtitles[j].carry == SubtitleCarry::movText) {
                subtitleCodecs << QStringLiteral("-c:s:%1").arg(written) << QStringLiteral("mov_text");
            }
            ++written;
        }
    } else if (soundTracks.size() >= 2 || !picture.alone || soundFile) {
        streams << QStringLiteral("-map") << video << QStringLiteral("-map") << sound << QStringLiteral("-map")
                << QStringLiteral("0:s?");
    }
    const QStringList indexFirst = indexReserve
                                       ? QStringList{QStringLiteral("-moov_size"), QString::number(*indexReserve)}
                                       : QStringList{QStringLiteral("-movflags"), QStringLiteral("+faststart")};
    // Text whose cues are in another character set is read in it (the option applies to the
    // input, before "-i").
    QStringList input = concatDemuxerInputArguments(listPath);
    if (picturesAsStored) {
        // The demuxer would otherwise rewrite every H.264 packet in start-code form with the
        // clip's parameter sets before each key picture (which the MP4 muxer then scans and turns
        // back): the clips share their parameter sets, which the output's header holds.
        input.insert(input.size() - 2, QStringLiteral("-auto_convert"));
        input.insert(input.size() - 2, QStringLiteral("0"));
    }
    for (std::size_t j = 0; j < subtitles.size(); ++j) {
        if (subtitles[j].carry != SubtitleCarry::movText || subtitles[j].characterSet.isEmpty()) continue;
        input.insert(input.size() - 2, QStringLiteral("-sub_charenc:s:%1").arg(j));
        input.insert(input.size() - 2, subtitles[j].characterSet);
    }
    if (soundFile || !captions.empty()) {
        // Every input keeps its own times: the sound and caption files' are already on the list's clock.
        input.insert(4, QStringLiteral("-copyts"));
    }
    if (soundFile) input << QStringLiteral("-i") << *soundFile;
    for (const PlacedCaptions& placed : captions) input << QStringLiteral("-i") << placed.path;
    // A placed track's samples go where their times say (a clip's priming and padding dropped,
    // each clip's first sample at its picture's start), gaps filled and overlaps cut from a
    // millisecond on.
    QStringList placing;
    for (const PlacedSound& sound : placedSound) {
        placing << QStringLiteral("-c:a:%1").arg(sound.track) << QStringLiteral("aac")
                << QStringLiteral("-b:a:%1").arg(sound.track)
                << QString::number(sound.bitRate > 0 ? std::clamp<std::int64_t>(sound.bitRate, 64000, 512000) : 192000)
                << QStringLiteral("-filter:a:%1").arg(sound.track)
                << QStringLiteral("aresample=async=1:min_hard_comp=0.001");
    }
    // Placed sound already ends with the picture (within a packet after it); ffmpeg's own cut at
    // the shorter stream would stop it where the picture's last packet is read, before its end,
    // and a caption file's end (its last caption) would stop the picture there.
    const QStringList shortest =
        soundFile || !captions.empty() ? QStringList{} : QStringList{QStringLiteral("-shortest")};
    return input + streams + QStringList{
            QStringLiteral("-c"),
            QStringLiteral("copy")} + placing + subtitleCodecs + soundDispositionArguments(soundTracks) + QStringList{
            QStringLiteral("-avoid_negative_ts"),
            QStringLiteral("make_zero")} + indexFirst + QStringList{
            QStringLiteral("-fps_mode"),
            QStringLiteral("cfr")} + shortest + QStringList{
            QStringLiteral("-progress"),
            QStringLiteral("pipe:1"),
            outputPath};
}

std::int64_t indexReserveBytes(const std::vector<JoinAssetProfile>& profiles) {
    // Per entry: size, offset, composition offset, sync flag and chunk run of a video frame;
    // size, offset and chunk run of an audio packet (counted at 1024 samples, AAC's frame).
    constexpr double videoEntryBytes = 40;
    constexpr double audioEntryBytes = 28;
    constexpr double spare = 1.25;
    double bytes = 64 * 1024;
    for (const JoinAssetProfile& p : profiles) {
        const double seconds = std::max({p.videoDuration, p.duration, 0.0});
        const double rate = std::isfinite(p.frameRate) && p.frameRate > 0 ? p.frameRate : 60;
        bytes += (seconds * rate * spare + 16) * videoEntryBytes + 4096;
        if (p.audioSampleRate && *p.audioSampleRate > 0) {
            const double audioSeconds = std::max(p.audioDuration.value_or(seconds), seconds);
            // Every sound track is copied; each is counted as the first.
            const double tracks = double(std::max<std::size_t>(p.soundTracks.size(), 1));
            bytes += tracks * ((audioSeconds * double(*p.audioSampleRate) / 1024 * spare + 16) * audioEntryBytes + 4096);
        }
    }
    return static_cast<std::int64_t>(std::min(bytes, 1.0e9));
}

QString concatCopyJoin(const std::vector<VideoItem>& clips, const QString& outputName, const StageCallback& stage,
                       const ProgressCallback& progress, std::optional<std::int64_t> indexReserve,
                       const std::function<void()>& writing) {
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffmpeg) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));

    if (clips.empty()) throw VideoJoinerError(VideoJoinerErrorCode::missingTrack, QStringLiteral("no clips to join"));
    QStringList inputs;
    for (const VideoItem& clip : clips) inputs.append(clip.url);
    // Refused before any folder or list exists.
    if (const auto unlistable = ConcatList::firstUnlistablePath(inputs)) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               *unlistable + QStringLiteral(": a line break in the name cannot go in a concat list"));
    }
    refuseOutputOverwritingInput(clips, outputName);

    // What the copy needs of each clip's file, every file read at once (each read on its own
    // handle): whether its pictures have decode times only, where its media ends when another
    // track outlasts it, its sound packets' times, its picture's decoder setup; and the first
    // clip's tracks.
    const std::size_t count = std::size_t(inputs.size());
    std::vector<char> decodeTimesOnly(count, 0);
    std::vector<std::optional<double>> outlasted(count);
    std::vector<std::optional<CopiedClipTimes>> read(count);
    // The clips share their streams (the copy's condition): the first clip's sound tracks are all.
    std::vector<MediaTrack> soundTracks;
    PictureStream picture;
    std::vector<CopiedSubtitle> subtitles;
    std::vector<std::optional<QByteArray>> setups(count);
    Task::concurrentForEach(4 * count + 1, [&](std::size_t job) {
        const std::size_t c = job % count;
        if (job == 4 * count) {
            try {
                const MediaAsset first(clips.front().url);
                soundTracks = SoundTracks::all(first);
                picture = first.pictureStream();
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // Not readable here: the copy reports the file.
            }
            // The concat demuxer takes the first file's streams: its subtitles are the copy's.
            subtitles = subtitlesForCopy(clips.front().url);
        } else if (job < count) {
            decodeTimesOnly[c] = PresentationOrder::decodeTimesOnly(inputs[int(c)]);
        } else if (job < 2 * count) {
            outlasted[c] = outlastedMediaEnd(inputs[int(c)]);
        } else if (job < 3 * count) {
            if (count >= 2) read[c] = copiedClipTimes(inputs[int(c)]);
        } else {
            setups[c] = pictureSetup(inputs[int(c)]);
        }
    });
    // Clips whose pictures share one decoder setup are copied packet for packet.
    const bool picturesAsStored = std::all_of(setups.begin(), setups.end(), [&](const std::optional<QByteArray>& setup) {
        return setup && setup == setups.front();
    });
    // ffmpeg writes the decode times of a picture stored without presentation times as the times
    // it is shown at: its reordered pictures would be shown in stored order.
    for (std::size_t c = 0; c < count; ++c) {
        if (decodeTimesOnly[c]) {
            throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                                   inputs[int(c)] + QStringLiteral(": its pictures are stored with decode times only, "
                                                                   "and a copy would show them in stored order"));
        }
    }

    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-concat-"));  // removed on every way out
    const QString listPath = folder.filePath(QString::fromLatin1(ConcatList::fileName));
    std::vector<ConcatList::Entry> entries;
    for (std::size_t c = 0; c < count; ++c) entries.push_back({inputs[int(c)], outlasted[c]});
    // Where each clip's sound goes: copied as the demuxer places it, placed by whole packets, or
    // encoded again where packets cannot place it.
    std::vector<CopiedClipTimes> times;
    for (std::size_t c = 0; c < count && count >= 2; ++c) {
        if (!read[c]) {
            times.clear();
            break;
        }
        times.push_back(std::move(*read[c]));
    }
    const CopiedSoundPlan soundPlan = times.empty() ? CopiedSoundPlan{} : copiedSoundPlan(times, entries);
    for (std::size_t c = 0; c < entries.size() && c < soundPlan.durations.size(); ++c) {
        entries[c].duration = soundPlan.durations[c];
    }
    ConcatList::writeEntries(listPath, entries);
    const std::vector<PlacedSound>& placedSound = soundPlan.encoded;
    const std::vector<PlacedCaptions> captions = placedCaptions(entries, subtitles, folder.path());
    std::optional<QString> soundFile;
    if (!soundPlan.placed.empty()) {
        soundFile = folder.filePath(QStringLiteral("sound.mp4"));
        writePlacedSound(inputs, times, soundPlan, *soundFile);
    }

    removeExistingOutput(outputName);

    double total = 0;
    for (const VideoItem& clip : clips) {
        if (clip.duration && *clip.duration > 0) total += *clip.duration;
    }
    total = std::max(total, 0.001);

    readSubtitleCharacterSets(subtitles, inputs);
    if (stage) {
        const QString name = clips.front().displayName;
        for (std::size_t j = 0; j < subtitles.size(); ++j) {
            const QString track = QStringLiteral("subtitle track %1 (%2)").arg(j + 1).arg(subtitles[j].codecName);
            if (subtitles[j].carry == SubtitleCarry::movText) {
                stage(QStringLiteral("Join subtitles: %1 %2 goes in as MP4 text (mov_text)").arg(name, track));
                if (!subtitles[j].characterSet.isEmpty()) {
                    stage(QStringLiteral("Join subtitles: %1 %2 is read as %3 (its cues are not UTF-8)")
                              .arg(name, track, subtitles[j].characterSet));
                }
                if (!subtitles[j].leftOutCues.isEmpty()) {
                    stage(QStringLiteral("Join subtitles: %1 %2: cues neither UTF-8 nor in a character set that can "
                                         "be told, left out: %3")
                              .arg(name, track, subtitles[j].leftOutCues.join(QStringLiteral("; "))));
                }
            } else if (subtitles[j].carry == SubtitleCarry::leftOut) {
                stage(QStringLiteral("Join subtitles: %1 %2 cannot go in MP4, left out").arg(name, track));
            }
            if (std::any_of(captions.begin(), captions.end(), [&](const PlacedCaptions& c) { return c.track == j; })) {
                stage(QStringLiteral("Join subtitles: %1 %2: each clip's captions at their stored times").arg(name, track));
            }
        }
    }

    if (stage) stage(QStringLiteral("FFmpeg concat copy: ") + QString::number(clips.size()) + QStringLiteral(" clips"));
    if (stage && soundPlan.pieces) {
        stage(QStringLiteral("FFmpeg concat copy: pieces of one recording, joined where their streams run on"));
    }
    for (std::size_t k = 0; stage && k < soundPlan.placed.size(); ++k) {
        stage(QStringLiteral("FFmpeg concat copy: sound track ") + QString::number(k + 1) +
              QStringLiteral(" copied, each clip's packets placed at its cut (within ") +
              QString::number(std::lround(soundPlan.worst * 1000)) + QStringLiteral(" ms)"));
    }
    for (const PlacedSound& sound : placedSound) {
        if (stage) {
            stage(QStringLiteral("FFmpeg concat copy: sound track ") + QString::number(sound.track + 1) +
                  QStringLiteral(" encoded again, each clip's sound at its cut"));
        }
    }
    if (progress) progress(0.02);
    if (writing) writing();
    const ProgressCallback report = progress ? progress : [](double) {};
    if (indexReserve) {
        try {
            return runFFmpeg(*ffmpeg, concatCopyArguments(listPath, outputName, indexReserve, soundTracks, subtitles, picture,
                                                     placedSound, soundFile, captions, picturesAsStored),
                             total, report);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            // An index larger than its room (or any other failure) is tried once more the
            // classic way, the index moved to the front in a second pass.
            Log::system(
                lcJoin(),
                QStringLiteral("Join concat copy with reserved index failed: %1").arg(describeWithCause(error)));
            FileOps::removeFile(outputName);
        }
    }
    return runFFmpeg(*ffmpeg, concatCopyArguments(listPath, outputName, std::nullopt, soundTracks, subtitles, picture,
                                         placedSound, soundFile, captions, picturesAsStored), total,
                     report);
}

}  // namespace kivo::VideoJoiner
