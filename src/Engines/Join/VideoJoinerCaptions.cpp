// Line-21 captions of a concat copy, placed by the join itself: each clip's caption samples read
// with the times and lengths its file stores (MovCaptionTrack), at the clip's cut on the joined
// timeline, written as a caption file of their own that the copy maps in place of the list's
// track. libavformat's reader leaves out a clear stored as a track's last sample of no length,
// so a copy of the list alone shows a clip's last caption on into the next clip.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/MovCaptionTrack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivo::VideoJoiner {

namespace {

constexpr int kTicks = 90000;  // the caption file's clock, per second

bool placesItself(const CopiedSubtitle& subtitle) {
    return subtitle.carry == SubtitleCarry::movText && subtitle.codecName == QLatin1String("eia_608");
}

// Byte pairs as line-21 packets hold them (three bytes a pair).
QByteArray tripled(unsigned char field, std::initializer_list<std::pair<unsigned char, unsigned char>> pairs) {
    QByteArray bytes;
    for (const auto& [hi, lo] : pairs) {
        bytes.append(char(field));
        bytes.append(char(hi));
        bytes.append(char(lo));
    }
    return bytes;
}

// What ends a clip's captions at its cut: erase the shown and the loaded caption (each code sent
// twice, as line 21 sends control codes), in the first field (channel 1) and, where the track
// uses it, the second (channel 3).
QByteArray clearAll(bool secondField) {
    QByteArray bytes = tripled(0xFC, {{0x94, 0x2C}, {0x94, 0x2C}, {0x94, 0xAE}, {0x94, 0xAE}});
    if (secondField) bytes += tripled(0xFD, {{0x15, 0x2C}, {0x15, 0x2C}, {0x15, 0xAE}, {0x15, 0xAE}});
    return bytes;
}

struct Timed {
    std::int64_t tick = 0;
    QByteArray pairs;
};

void writeCaptionFile(const std::vector<Timed>& timed, const QString& path) {
    AVFormatContext* raw = nullptr;
    libav::check(avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr), "mov muxer");
    libav::OutputFormatPtr output(raw);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("no room for a caption track"));
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = AV_CODEC_ID_EIA_608;
    stream->time_base = AVRational{1, kTicks};
    const QByteArray url = libav::fileUrl(path);
    libav::check(avio_open2(&output->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, nullptr), "open the caption file", path);
    libav::check(avformat_write_header(output.get(), nullptr), "write the caption file's header", path);
    const AVRational written = stream->time_base;  // the muxer's own
    const libav::PacketPtr packet = libav::makePacket();
    for (std::size_t i = 0; i < timed.size(); ++i) {
        // Every sample lasts until the next, the last a frame: a sample of no length at the end
        // would be left out by the reader again.
        const std::int64_t next = i + 1 < timed.size() ? timed[i + 1].tick : timed[i].tick + kTicks / 30;
        libav::check(av_new_packet(packet.get(), int(timed[i].pairs.size())), "make a caption packet");
        std::memcpy(packet->data, timed[i].pairs.constData(), std::size_t(timed[i].pairs.size()));
        packet->pts = packet->dts = av_rescale_q(timed[i].tick, AVRational{1, kTicks}, written);
        packet->duration = av_rescale_q(next - timed[i].tick, AVRational{1, kTicks}, written);
        packet->stream_index = 0;
        packet->flags |= AV_PKT_FLAG_KEY;
        libav::check(av_write_frame(output.get(), packet.get()), "write a caption packet", path);
        av_packet_unref(packet.get());
    }
    libav::check(av_write_trailer(output.get()), "finish the caption file", path);
}

}  // namespace

std::vector<PlacedCaptions> placedCaptions(const std::vector<ConcatList::Entry>& entries,
                                           const std::vector<CopiedSubtitle>& subtitles, const QString& folder) {
    std::vector<PlacedCaptions> placed;
    if (entries.empty() || std::none_of(subtitles.begin(), subtitles.end(), placesItself)) return placed;
    try {
        // The stream each caption track is in the first clip: the concat demuxer reads the same
        // stream of every clip as its track.
        std::vector<std::pair<std::size_t, int>> tracks;  // (subtitle track, stream)
        {
            const libav::InputFile first = libav::InputFile::open(entries.front().path);
            std::size_t j = 0;
            for (unsigned i = 0; i < first->nb_streams && j < subtitles.size(); ++i) {
                if (first->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
                if (placesItself(subtitles[j])) tracks.emplace_back(j, int(i));
                ++j;
            }
        }
        std::vector<std::vector<Timed>> timed(tracks.size());
        std::vector<bool> readable(tracks.size(), true);
        double at = 0;  // where the clip starts on the list's clock
        for (const ConcatList::Entry& entry : entries) {
            const libav::InputFile file = libav::InputFile::open(entry.path);
            const double fileStart = file->start_time == AV_NOPTS_VALUE ? 0 : double(file->start_time) / AV_TIME_BASE;
            const double length = entry.duration.value_or(
                file->duration == AV_NOPTS_VALUE ? 0 : double(file->duration) / AV_TIME_BASE);
            const double cut = at + length;
            const bool quickTime = std::strstr(file->iformat->name, "mov") != nullptr;
            for (std::size_t k = 0; k < tracks.size(); ++k) {
                const int index = tracks[k].second;
                if (!readable[k] || index >= int(file->nb_streams)) continue;  // no such stream: no cues
                const AVStream* stream = file->streams[index];
                std::optional<MovCaptionTrack::Track> track;
                if (quickTime && stream->codecpar->codec_id == AV_CODEC_ID_EIA_608) {
                    track = MovCaptionTrack::read(entry.path, stream->id);
                }
                if (!track) {
                    readable[k] = false;
                    continue;
                }
                // Each sample at its time after the clip's start on the list's clock, none from its cut on.
                const double offset = at - fileStart;
                const auto tick = [](double seconds) { return std::llround(seconds * kTicks); };
                for (const MovCaptionTrack::Sample& sample : track->samples) {
                    const double when = std::max(sample.at + offset, at);
                    if (when >= cut) break;
                    if (!sample.pairs.isEmpty()) timed[k].push_back({tick(when), sample.pairs});
                }
                // Its captions end where its track ends, at its cut at the latest.
                timed[k].push_back({tick(std::clamp(track->end + offset, at, cut)), clearAll(track->secondField)});
            }
            at = cut;
        }
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            if (!readable[k] || timed[k].empty()) continue;
            // One sample a tick, in order.
            std::vector<Timed> merged;
            for (Timed& t : timed[k]) {
                if (!merged.empty()) t.tick = std::max(t.tick, merged.back().tick);
                if (!merged.empty() && merged.back().tick == t.tick) {
                    merged.back().pairs += t.pairs;
                } else {
                    merged.push_back(std::move(t));
                }
            }
            const QString path = QDir(folder).filePath(QStringLiteral("captions-%1.mov").arg(tracks[k].first + 1));
            writeCaptionFile(merged, path);
            placed.push_back({tracks[k].first, path});
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // The list's own track then, as libavformat reads it.
        Log::system(lcJoin(), QStringLiteral("Join captions not placed: %1").arg(describeWithCause(error)));
        placed.clear();
    }
    return placed;
}

}  // namespace kivo::VideoJoiner
