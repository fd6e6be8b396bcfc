#pragma once

// One table for the hardware H.264 / HEVC encoders that command lines and engines ask for
// ("h264_videotoolbox", "hevc_videotoolbox") and the encoder that actually runs here:
// a VAAPI hardware encoder when a probe encode succeeds on this machine (probed once per
// process), otherwise libx264 / libx265 at the nearest preset. Bit rate, maxrate, bufsize, GOP,
// pixel format, profile and the stream tag are kept; options that only the requested encoder
// knows are dropped.

extern "C" {
#include <libavutil/dict.h>
}

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivo::HardwareEncoders {

enum class VideoCodec { h264, hevc };

// "h264_videotoolbox" -> h264, "hevc_videotoolbox" -> hevc; none for any other name.
std::optional<VideoCodec> codecOfRequestedEncoder(QStringView encoderName);
bool isRequestedHardwareEncoder(QStringView encoderName);

QString softwareEncoderName(VideoCodec codec);  // "libx264" / "libx265"
QString hardwareEncoderName(VideoCodec codec);  // "h264_vaapi" / "hevc_vaapi"
// The VAAPI render node the hardware encoders use.
QString hardwareDevicePath();

// True when a one-frame probe encode on the hardware encoder succeeded. The first call probes;
// the answer is kept for the life of the process.
bool hardwareAvailable(VideoCodec codec);
// Tests: replaces the probe's answer (an empty function restores the real probe).
void setHardwareProbeForTesting(std::function<bool(VideoCodec)> probe);

using OptionList = QList<QPair<QString, QString>>;

// The in-process form: the libavcodec encoder to open and its options for avcodec_open2.
struct EncoderMapping {
    QString encoderName;  // "libx265", "hevc_vaapi", ...
    VideoCodec codec = VideoCodec::h264;
    bool hardware = false;
    // Options for avcodec_open2, in order (generic ones such as "b", "maxrate", "bufsize", "g"
    // and the encoder's private ones such as "preset", "profile").
    OptionList options;
    // Kept apart because they are not codec options: the input pixel format the encoder takes
    // ("yuv420p"; empty = encoder default) and the container tag ("hvc1"; empty = default).
    QString pixelFormat;
    QString tag;

    // A new dictionary holding `options`, for the caller to own (libav::DictionaryPtr).
    AVDictionary* makeDictionary() const;
    std::optional<QString> option(const QString& name) const;
};

// Maps a requested encoder with ffmpeg-style options (names without the dash and without a
// stream specifier: "allow_sw", "prio_speed", "realtime", "profile", "tag", "b", "maxrate",
// "bufsize", "g", "keyint_min", "pix_fmt", ...). A name that is not one of the requested
// hardware encoders is kept as it is, with its options unchanged (tag and pix_fmt still moved
// to their fields). allowHardware false skips the hardware encoder (the software retry).
EncoderMapping mapEncoder(QStringView requestedEncoder, const OptionList& options, bool allowHardware = true);

// The ffmpeg command-line form: returns `arguments` with every "-c:v"/"-codec:v"/"-vcodec"
// naming a requested hardware encoder rewritten to the working encoder, the options only that
// encoder knows removed (with their values) and, for the software encoders, "-preset" added.
// For a VAAPI encoder the device is opened and the frames are uploaded ("hwupload" appended to
// the "-vf" chain); a command that shapes its video with "-filter_complex" is mapped to the
// software encoder instead. An argument list without a requested hardware encoder is returned
// unchanged.
QStringList mapArguments(const QStringList& arguments, bool allowHardware = true);

// The preset the software encoder gets in place of the hardware one.
QString nearestPreset(VideoCodec codec, bool speedPriority);

}  // namespace kivo::HardwareEncoders
