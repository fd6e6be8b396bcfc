#include "Engines/Shared/SourceCompleteness.h"

#include "Engines/Shared/EngineError.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ProbeSummary.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo::SourceCompleteness {

namespace {

// How far before the claimed end the read starts: the demuxer goes back to the key frame before.
constexpr double kTailSeconds = 3.0;
// Packets may end this much before the claimed end (streams end a frame or an audio block apart)
// where nothing says where the data ends.
constexpr double kSlackSeconds = 1.0;
// Where the container says its data is broken off, the packets' times and the stated end differ
// by the rounding of their time bases only, beside the packet the data stops inside.
constexpr double kRoundingSeconds = 0.002;

}  // namespace

Reach measure(const QString& source, std::optional<double> upTo) {
    libav::InputFile file = libav::InputFile::open(source);
    AVFormatContext* format = file.get();
    const double origin = libav::presentationOrigin(format);
    const int video = libav::firstStream(format, AVMEDIA_TYPE_VIDEO);
    const int audio = libav::firstStream(format, AVMEDIA_TYPE_AUDIO);

    Reach reach;
    for (const int stream : {video, audio}) {
        if (stream >= 0) reach.claimed = std::max(reach.claimed, libav::streamEnd(format, stream));
    }
    if (upTo && *upTo > 0) reach.claimed = std::min(reach.claimed, *upTo);
    if (reach.claimed <= 0) return reach;
    const bool unstated = libav::mediaEndUnstated(format);

    // An index that lists packets past the file's end says where the data stops.
    std::optional<double> indexed;
    for (const int stream : {video, audio}) {
        if (const auto end = libav::indexedDataEnd(format, stream, origin)) indexed = std::max(indexed.value_or(0.0), *end);
    }
    if (indexed) {
        // A stream the index lists whole ends where its header says.
        for (const int stream : {video, audio}) {
            if (stream >= 0 && avformat_index_get_entries_count(format->streams[stream]) > 0 &&
                !libav::indexedDataEnd(format, stream, origin)) {
                indexed = std::max(*indexed, libav::streamEnd(format, stream));
            }
        }
        reach.reached = indexed;
        // A stream whose listed packets run past the file's end stops there, also where another
        // stream runs on to the claimed end (a fragmented recording broken off inside a fragment:
        // its picture whole, its sound stopping seconds early). The index says where its data
        // stops: it should reach its own end but for the packet the data stops inside.
        if (!isCutShort(reach)) {
            for (const int stream : {video, audio}) {
                const auto stop = libav::indexedDataStop(format, stream, origin);
                if (!stop) continue;
                Reach own{libav::streamEnd(format, stream), stop->at, stop->packetSeconds};
                if (upTo && *upTo > 0) own.claimed = std::min(own.claimed, *upTo);
                if (isCutShort(own)) return own;
            }
        }
        return reach;
    }
    // Only the picture's and sound's packets count: a subtitle's cue still on screen at the claimed
    // end is no data reaching it.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int stream = static_cast<int>(i);
        if (stream != video && stream != audio) format->streams[i]->discard = AVDISCARD_ALL;
    }

    // A file that cannot seek is read from its start.
    const double from = std::max(0.0, reach.claimed - kTailSeconds) + origin;
    av_seek_frame(format, -1, static_cast<std::int64_t>(from * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);

    libav::PacketPtr packet = libav::makePacket();
    // The longest packet read (its duration, or the step to the next packet of its stream).
    double longestPacket = 0;
    std::optional<std::int64_t> lastOrder[2];
    for (;;) {
        const int result = av_read_frame(format, packet.get());
        if (result < 0) {
            // The end of the data, or data that stops inside a packet: what was read counts.
            if (file.isCancelled()) file.check(result, "Cannot read the media file's packets", source);
            break;
        }
        const int index = packet->stream_index;
        if ((index == video || index == audio) && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            const std::int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (start != AV_NOPTS_VALUE) {
                const AVRational timeBase = format->streams[index]->time_base;
                const double end = libav::seconds(start + std::max<std::int64_t>(packet->duration, 0), timeBase) - origin;
                reach.reached = std::max(reach.reached.value_or(end), end);
                longestPacket = std::max(longestPacket, libav::seconds(std::max<std::int64_t>(packet->duration, 0), timeBase));
            }
            const std::int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            std::optional<std::int64_t>& previous = lastOrder[index == video ? 0 : 1];
            if (order != AV_NOPTS_VALUE) {
                if (previous && order > *previous) {
                    longestPacket = std::max(longestPacket, libav::seconds(order - *previous, format->streams[index]->time_base));
                }
                previous = order;
            }
        }
        av_packet_unref(packet.get());
        if (reach.reached && *reach.reached >= reach.claimed) break;
    }
    if (reach.reached && *reach.reached >= reach.claimed) return reach;
    // A container that says its data stops before the end it states: the packets end where the
    // data does.
    const bool brokenOff = libav::containerCutShort(format) == true;
    if (brokenOff) reach.brokenOffPacket = longestPacket;
    // Where neither the picture nor the sound states its length beside a longer subtitle or data
    // track, the claimed end is the container's, which counts that track: the picture and sound
    // end where their packets end, unless the container says its data stops before it does.
    if (unstated && reach.reached && !brokenOff) reach.claimed = *reach.reached;
    return reach;
}

bool isCutShort(const Reach& reach) {
    if (reach.brokenOffPacket) {
        return !reach.reached || *reach.reached < reach.claimed - *reach.brokenOffPacket - kRoundingSeconds;
    }
    if (reach.claimed <= kSlackSeconds) return false;
    return !reach.reached || *reach.reached < reach.claimed - kSlackSeconds;
}

void checkWhole(const QString& source, std::optional<double> upTo) {
    Reach reach;
    try {
        reach = measure(source, upTo);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return;  // the engine's own probe says what is wrong with the file
    }
    if (!isCutShort(reach)) return;
    const QString reached = Numbers::fixed(std::max(0.0, reach.reached.value_or(0)), 1);
    const QString claimed = Numbers::fixed(reach.claimed, 1);
    const QString sentence =
        QStringLiteral("\u201c%1\u201d is cut short: its data stops at %2 s of the %3 s it should last, "
                       "so it cannot be read to its end.")
            .arg(QFileInfo(source).fileName(), reached, claimed);
    // The window says the sentence; the log keeps the path and both ends.
    throw withReason(EngineError(EngineErrorCode::unreadableSource, sentence,
                                 source + QStringLiteral(": packets end at ") + reached + QStringLiteral(" s, header gives ") +
                                     claimed + QStringLiteral(" s")),
                     sentence);
}

QString noLengthReason(const QString& source) {
    return QStringLiteral("\u201c%1\u201d has no length that can be read: neither its container nor its packets give one.")
        .arg(QFileInfo(source).fileName());
}

std::optional<double> probedMediaDuration(const QString& source, const ProbeResult& result, std::optional<double> probed) {
    if (probed && !ProbeSummary::mediaEndUnknown(result)) return probed;
    try {
        const MediaTime length = MediaAsset(source).duration();
        // No length stated at all (a live recording): the one its packets give.
        if (!probed) return length.isNumeric() && length.seconds() > 0 ? std::optional(length.seconds()) : std::nullopt;
        return std::min(*probed, length.seconds());
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return probed;  // not readable here: the format's duration stands
    }
}

}  // namespace kivo::SourceCompleteness
