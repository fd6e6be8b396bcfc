#pragma once

// What both ways of writing an export share (internal to the export session): the MP4 output
// file and the presets' encoder settings.

#include "Platform/Media/ExportSessionWriters.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"

extern "C" {
#include <libavutil/display.h>
}

#include <QTransform>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kivo::exportdetail {

using namespace kivo::libav;

// Stops a blocked libav read or write when the export's flag is set.
inline int interruptCallback(void* opaque) {
    return static_cast<const CancellationState*>(opaque)->isCancelled() ? 1 : 0;
}

// ----------------------------------------------------------------------------------------------
// Output file

class Muxer {
public:
    explicit Muxer(const Job& job) : job_(job) {
        AVFormatContext* raw = nullptr;
        check(avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr), "mp4 muxer");
        output_.reset(raw);
    }

    AVFormatContext* format() const { return output_.get(); }
    bool needsGlobalHeader() const { return (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

    AVStream* addStream() {
        AVStream* stream = avformat_new_stream(output_.get(), nullptr);
        if (!stream) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avformat_new_stream"));
        return stream;
    }

    void open() {
        // A "file:" URL, so no part of the name is taken for a protocol; the muxer reopens the
        // file by this name when it moves the index to the front.
        const QByteArray url = fileUrl(job_.outputPath);
        av_freep(&output_->url);
        output_->url = av_strdup(url.constData());
        if (!output_->url) throw LibavError(AVERROR(ENOMEM), QStringLiteral("output name"));
        AVIOInterruptCB interrupt{interruptCallback, job_.cancellation.get()};
        DictionaryPtr protocols;
        av_dict_set(inout(protocols), "protocol_whitelist", "file", 0);
        check(avio_open2(&output_->pb, url.constData(), AVIO_FLAG_WRITE, &interrupt, inout(protocols)),
              "open the output file", job_.outputPath);
        *job_.createdOutput = true;
        output_->interrupt_callback = interrupt;
        DictionaryPtr options;
        if (job_.optimizeForNetworkUse) av_dict_set(inout(options), "movflags", "+faststart", 0);
        check(avformat_write_header(output_.get(), inout(options)), "write the output header", job_.outputPath);
        headerWritten_ = true;
    }

    // Takes the packet's contents; timestamps already in the stream's time base.
    void write(AVPacket* packet) {
        check(av_interleaved_write_frame(output_.get(), packet), "write a packet", job_.outputPath);
        if (job_.packetsWritten) ++*job_.packetsWritten;
    }

    void finish() {
        check(av_write_trailer(output_.get()), "finish the output file", job_.outputPath);
        check(avio_closep(&output_->pb), "close the output file", job_.outputPath);
    }

private:
    const Job& job_;
    OutputFormatPtr output_;
    bool headerWritten_ = false;
};

// Whether an MP4 file holds a stream of `codec` as it is (AAC, H.264: yes; PCM: no).
inline bool mp4Holds(const Muxer& muxer, AVCodecID codec) {
    return avformat_query_codec(muxer.format()->oformat, codec, FF_COMPLIANCE_NORMAL) == 1;
}

// A sound track a pass-through export encodes to AAC, as the re-encoding exports write sound,
// beside the streams it copies: a track whose codec MP4 cannot hold as it is (PCM, say). Its
// stream is added to the muxer when it is made; it runs over `totalSeconds`, silent where the
// track has nothing.
class EncodedSoundTrack {
public:
    EncodedSoundTrack(const Job& job, CompositionTrack track, Muxer& muxer, double totalSeconds);
    ~EncodedSoundTrack();
    EncodedSoundTrack(const EncodedSoundTrack&) = delete;
    EncodedSoundTrack& operator=(const EncodedSoundTrack&) = delete;

    // Seconds of sound encoded so far.
    double time() const;
    // Encodes the next frame and writes what comes out; false once the track has ended (its
    // encoder flushed).
    bool step(Muxer& muxer);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the next packet of a source for an export, through the test hook (ExportSession.h).
inline int readSourcePacket(const Job& job, AVFormatContext* format, AVPacket* packet, const QString& source,
                            int stream, int64_t& packetsRead) {
    const int injected =
        readHookResult(ExportReadStep{source, stream, packetsRead, job.packetsWritten ? *job.packetsWritten : 0});
    if (injected < 0) return injected;
    const int read = av_read_frame(format, packet);
    if (read >= 0 && packet->stream_index == stream) ++packetsRead;
    return read;
}

// The check a read that met the end of a source's file makes: a container whose index lists
// packets of the stream past the file's end (before `windowEnd`, in seconds from `origin`) has
// lost its data there, so the read fails naming the source and its stream rather than taking the
// early end for the stream's own.
inline void checkDataReaches(AVFormatContext* format, int stream, double origin, double windowEnd,
                             const QString& source) {
    const auto stops = indexedDataEnd(format, stream, origin);
    if (!stops || *stops >= windowEnd - 1e-3) return;
    const QString context = QStringLiteral("read the source: its data stops at %1 s").arg(*stops, 0, 'f', 1);
    checkSource(AVERROR_INVALIDDATA, context.toUtf8().constData(), source, stream);
}

inline void setDisplayMatrix(AVStream* stream, const QTransform& transform) {
    if (transform.isIdentity()) return;
    uint8_t* data = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    if (!data) throw LibavError(AVERROR(ENOMEM), QStringLiteral("display matrix"));
    displayMatrixFromTransform(transform, data);
}

inline void setLanguage(AVStream* stream, const QString& languageCode) {
    if (languageCode.isEmpty()) return;
    check(av_dict_set(&stream->metadata, "language", languageCode.toUtf8().constData(), 0), "language tag");
}

// ----------------------------------------------------------------------------------------------
// Presets

struct VideoSettings {
    const char* encoder;
    const char* preset;
    const char* crf;
    const char* profile;  // null: the encoder's choice
    bool hvc1Tag;
    bool fit1920x1080;
};

inline VideoSettings videoSettings(ExportPreset preset) {
    switch (preset) {
        case ExportPreset::mediumQuality: return {"libx264", "veryfast", "26", "main", false, false};
        case ExportPreset::hevc1920x1080: return {"libx265", "fast", "24", nullptr, true, true};
        case ExportPreset::highestQuality:
        case ExportPreset::passthrough: break;
    }
    return {"libx264", "medium", "18", "high", false, false};
}

inline int64_t audioBitRate(ExportPreset preset) {
    switch (preset) {
        case ExportPreset::mediumQuality: return 128000;
        case ExportPreset::hevc1920x1080: return 160000;
        default: return 192000;
    }
}

inline int evenDown(double value) { return std::max(2, static_cast<int>(value) / 2 * 2); }

}  // namespace kivo::exportdetail
