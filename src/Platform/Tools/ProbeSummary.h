#pragma once

// A typed reading of what ffprobe reports about one file ("-print_format json -show_streams
// -show_format"), and the digest the engines act on.
//
// Decoding is strict where the fields are typed: a key present with a value of another JSON
// type fails the whole document; an absent key or null only leaves its field empty. Texts that
// ffprobe writes for numbers stay texts here; ProbeSummary converts them.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/PictureChoice.h"
#include "Platform/Tools/ToolPaths.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo {

// The document is not the expected shape. Shows the standard text for unreadable data;
// detail() names the offending key for logs.
class ProbeDecodingError : public PlatformError {
public:
    explicit ProbeDecodingError(QString detail);
    const QString& detail() const noexcept { return detail_; }

private:
    QString detail_;
};

struct ProbeStream {
    std::optional<QString> codecType;     // "codec_type"
    std::optional<QString> codecName;     // "codec_name"
    std::optional<std::int64_t> width;    // "width"
    std::optional<std::int64_t> height;   // "height"
    std::optional<QString> bitRate;       // "bit_rate"
    std::optional<QString> avgFrameRate;  // "avg_frame_rate"
    std::optional<QString> rFrameRate;    // "r_frame_rate"
    std::optional<QString> startTime;     // "start_time"
    std::optional<QString> pixFmt;        // "pix_fmt"
    std::optional<QString> colorRange;    // "color_range"
    std::optional<QString> colorSpace;    // "color_space"
    std::optional<std::int64_t> channels; // "channels"
    std::optional<QString> sampleRate;    // "sample_rate"
    std::optional<QMap<QString, QString>> tags;  // "tags"
    std::optional<QString> rotation;      // "rotation"
    // The display matrix's angle from "side_data_list" (degrees counter-clockwise, as ffprobe
    // writes it). Newer ffprobe builds report a stream's rotation only there. Read leniently:
    // an entry of an unexpected shape is passed over, never a decoding failure.
    std::optional<double> displayMatrixRotation;
    std::optional<QString> duration;      // "duration"
    std::optional<QString> sampleAspectRatio;  // "sample_aspect_ratio" ("64:45", "0:1", "N/A")
    // "disposition" → "default": whether players pick this track. Read leniently: a value of
    // another shape is none.
    std::optional<bool> isDefault;
    // "disposition" → "attached_pic": a cover picture, never the file's picture. Read leniently.
    std::optional<bool> attachedPicture;
    // "nb_frames": the frames the container counts for the stream (a cover track counts one).
    // Read leniently: a value that is no whole number is none.
    std::optional<std::int64_t> frameCount;

    friend bool operator==(const ProbeStream&, const ProbeStream&) = default;
};

struct ProbeFormat {
    std::optional<QString> duration;  // "duration"
    std::optional<QString> bitRate;   // "bit_rate"
    std::optional<QString> size;      // "size"
    std::optional<QString> startTime; // "start_time"

    friend bool operator==(const ProbeFormat&, const ProbeFormat&) = default;
};

struct ProbeResult {
    std::vector<ProbeStream> streams;  // "streams", required
    std::optional<ProbeFormat> format; // "format"

    // Decodes ffprobe's JSON output. Throws ProbeDecodingError.
    static ProbeResult decode(const QByteArray& json);

    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// The file's picture in ffprobe's report, by the one rule every route uses (pictureIndex: the
// default-flagged video stream, else the first; never an attached picture or a one-frame cover
// beside a moving picture). Its position in `result.streams` (ffprobe's stream index), or -1.
int pictureStreamIndex(const ProbeResult& result);
// The same stream with whether it is the file's first video stream, for ffmpeg's specifiers.
PictureStream pictureStreamOf(const ProbeResult& result);
// The same stream; null when the file has no picture.
const ProbeStream* pictureStream(const ProbeResult& result);
// The same rule over ffprobe's "streams" list as JSON objects, for readers that keep the JSON.
int pictureStreamIndex(const QJsonArray& streams);

// The display matrix's angle of one stream of ffprobe's JSON report (its "side_data_list"), read
// leniently as ProbeStream::displayMatrixRotation is; none without one.
std::optional<double> displayMatrixRotation(const QJsonObject& stream);

// The one ffprobe call: "-v error -print_format json -show_streams -show_format <input>", run
// with an argument list. The caller decodes the standard output (ProbeResult::decode) or reports
// a failed run in its own terms.
ChildProcess::Output runProbe(const QString& ffprobePath, const QString& input);
// Why a failed probe of `input` failed, as the window says it: "“clip.mp4” cannot be read:
// <ffprobe's error line without the path>."; empty when ffprobe said nothing.
QString probeFailureReason(const QString& input, const ChildProcess::Output& output);

struct ProbeSummary {
    // The file's length as its picture and sound give it: a subtitle, data or attachment track
    // that outlasts them does not lengthen it.
    std::optional<double> duration;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<double> fps;
    std::optional<double> nominalFPS;
    std::optional<QString> videoCodecName;
    std::optional<QString> audioCodecName;
    std::optional<double> videoBitRate;
    std::optional<double> totalBitRate;
    std::optional<QString> pixelFormat;
    std::optional<QString> colorRange;
    std::optional<QString> colorSpace;
    // Degrees as written by the stream's "rotation" or its "rotate"/"Rotation" tag; when none
    // holds a number, the display matrix's turn as the clockwise angle in [0, 360) the old
    // "rotate" tag would have carried.
    std::optional<double> rotation;
    // The picture's pixel shape (square when it gives none).
    PixelShape pixelAspect;
    bool hasAudioTrack = false;
    int audioTrackCount = 0;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;
    double videoStart = 0;
    double audioStart = 0;
    std::optional<double> frameRateDrift;
    // Where the picture is among the file's streams (ffmpeg names it "0:<index>" behind a cover).
    PictureStream picture;

    ProbeSummary() = default;
    // The digest of the file's picture (pictureStream) and its first "audio" stream. Never fails.
    explicit ProbeSummary(const ProbeResult& result);

    // "30000/1001" -> 29.97..., "25" -> 25; none for "0/0", "30/0", "/25", "1/2/3", "N/A".
    static std::optional<double> parseFrameRate(QStringView text);
    static std::optional<double> rotationFrom(const ProbeStream* stream);
    // The stream's "sample_aspect_ratio": ffprobe writes the shape a player shows, the
    // container's where it states one, else the stream's own (libav::shownPixelShape's rule).
    // Square for none, "0:1", "N/A" or a missing stream.
    static PixelShape pixelShapeOf(const ProbeStream* stream);
    // The format's duration, or the later end of the first video and audio streams when
    // subtitle, data or attachment tracks make the format's longer (each stream's start and
    // duration, else its Matroska DURATION tag; the format's when either is unknown).
    static std::optional<double> mediaDuration(const ProbeResult& result);
    // Whether mediaDuration gave the format's duration only because the picture's or sound's own
    // length is unknown beside other tracks (a Matroska file without DURATION tags): the file's
    // packets tell where they end (MediaAsset reads them).
    static bool mediaEndUnknown(const ProbeResult& result);
    // The whole text as the C library reads a double in the C locale; none when anything is
    // left over (blanks included).
    static std::optional<double> number(QStringView text);
    // An optional sign and decimal digits, within the 64-bit range.
    static std::optional<std::int64_t> integer(QStringView text);

    friend bool operator==(const ProbeSummary&, const ProbeSummary&) = default;
};

}  // namespace kivo
