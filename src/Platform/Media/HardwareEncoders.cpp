/*
 * Turns encoder requests that name h264_videotoolbox or hevc_videotoolbox into settings for VAAPI
 * hardware or the libx264 and libx265 software encoders. mapEncoder does this for an option list
 * and mapArguments for a command line; both pick the codec from the name, ask hardwareAvailable
 * whether VAAPI may be used, then drop, rename or add options to suit the chosen encoder. The
 * hardware answer comes from encoding a real test frame and is cached per codec behind a mutex,
 * which also guards the test override. Requests naming other encoders keep their encoder.
 */
#include "Platform/Media/HardwareEncoders.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Media/Libav.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

#include <QSet>

#include <cstring>
#include <mutex>

namespace kivo::HardwareEncoders {

namespace {

// Options that only the requested hardware encoders understand; each takes one value.
const QSet<QString>& requestedOnlyOptions() {
    // Names here have no leading dash and no stream suffix, so look them up with the result of
    // baseName.
    static const QSet<QString> names{
        QStringLiteral("allow_sw"),        QStringLiteral("require_sw"),     QStringLiteral("realtime"),
        QStringLiteral("prio_speed"),      QStringLiteral("frames_before"),  QStringLiteral("frames_after"),
        QStringLiteral("a53cc"),           QStringLiteral("max_slice_bytes"), QStringLiteral("power_efficient"),
        QStringLiteral("spatial_aq"),      QStringLiteral("constant_bit_rate"), QStringLiteral("coder"),
        QStringLiteral("max_ref_frames"),  QStringLiteral("alpha_quality"),
    };
    return names;
}

// "profile:v" -> "profile", "c:v:0" -> "c".
QString baseName(QStringView option) {
    // Cuts at the first colon, so the stream number is lost along with the stream type.
    const auto colon = option.indexOf(u':');
    return (colon < 0 ? option : option.left(colon)).toString();
}

// Any other value, such as "yes" or "2", counts as false.
bool isTrue(const QString& value) {
    return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Translates a profile name into one the chosen encoder accepts. For H.264, "constrained_baseline"
// becomes "baseline" in software, while "baseline" becomes "constrained_baseline" in hardware.
// Names without a mapping pass through in lower case.
QString mapProfile(const QString& profile, VideoCodec codec, bool hardware) {
    const QString p = profile.toLower();
    if (codec == VideoCodec::h264) {
        if (hardware) {
            if (p == QLatin1String("baseline")) return QStringLiteral("constrained_baseline");
            if (p == QLatin1String("constrained_high") || p == QLatin1String("extended")) return QStringLiteral("high");
            return p;
        }
        if (p == QLatin1String("constrained_baseline")) return QStringLiteral("baseline");
        if (p == QLatin1String("constrained_high")) return QStringLiteral("high");
        if (p == QLatin1String("extended")) return QStringLiteral("main");
        return p;
    }
    return p;
}

// Guards both the cached answers and the override below.
std::mutex probeMutex;
// Index 0 is H.264 and 1 is HEVC. Empty means not probed yet; a failed probe is stored as false
// and is not repeated.
std::optional<bool> probedAnswer[2];
std::function<bool(VideoCodec)> probeOverride;

// One frame through the VAAPI encoder: device, frame pool, upload, encode, one packet back.
bool probeHardware(VideoCodec codec) {
    AVBufferRef* device = nullptr;
    const QByteArray devicePath = hardwareDevicePath().toUtf8();
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, devicePath.constData(), nullptr, 0) < 0) {
        return false;
    }
    // Takes over the device reference, so the early returns below release it.
    const libav::BufferRefPtr deviceRef(device);
    const QByteArray name = hardwareEncoderName(codec).toUtf8();
    const AVCodec* encoder = avcodec_find_encoder_by_name(name.constData());
    if (!encoder) return false;
    libav::CodecContextPtr context(avcodec_alloc_context3(encoder));
    if (!context) return false;
    constexpr int size = 256;
    context->width = size;
    context->height = size;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    libav::BufferRefPtr framesRef(av_hwframe_ctx_alloc(deviceRef.get()));
    if (!framesRef) return false;
    // The pool's formats and size have to be filled in before av_hwframe_ctx_init, which builds
    // the surfaces from them.
    auto* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = size;
    frames->height = size;
    frames->initial_pool_size = 4;
    if (av_hwframe_ctx_init(framesRef.get()) < 0) return false;
    // The encoder needs the pool before avcodec_open2. Releasing the pointer here keeps the
    // reference from being freed twice, since freeing the context drops it too.
    context->hw_frames_ctx = framesRef.release();  // owned by the context now
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) return false;

    auto software = libav::makeFrame();
    software->format = AV_PIX_FMT_NV12;
    software->width = size;
    software->height = size;
    if (av_frame_get_buffer(software.get(), 0) < 0) return false;
    // Fills a black picture: luma 16, chroma 128. NV12 keeps its interleaved chroma at half
    // height, so the second plane has 256 / 2 = 128 rows.
    std::memset(software->data[0], 16, static_cast<size_t>(software->linesize[0]) * size);
    std::memset(software->data[1], 128, static_cast<size_t>(software->linesize[1]) * size / 2);
    auto hardware = libav::makeFrame();
    if (av_hwframe_get_buffer(context->hw_frames_ctx, hardware.get(), 0) < 0) return false;
    if (av_hwframe_transfer_data(hardware.get(), software.get(), 0) < 0) return false;
    hardware->pts = 0;
    if (avcodec_send_frame(context.get(), hardware.get()) < 0) return false;
    // A null frame starts draining. Without it an encoder that buffers input could ask for more
    // frames instead of returning the packet, and the probe would fail.
    if (avcodec_send_frame(context.get(), nullptr) < 0) return false;
    auto packet = libav::makePacket();
    return avcodec_receive_packet(context.get(), packet.get()) == 0 && packet->size > 0;
}

}  // namespace

// The match is exact and case-sensitive; nullopt tells the callers to leave the encoder name as it
// is.
std::optional<VideoCodec> codecOfRequestedEncoder(QStringView encoderName) {
    if (encoderName == QLatin1String("h264_videotoolbox")) return VideoCodec::h264;
    if (encoderName == QLatin1String("hevc_videotoolbox")) return VideoCodec::hevc;
    return std::nullopt;
}

bool isRequestedHardwareEncoder(QStringView encoderName) {
    return codecOfRequestedEncoder(encoderName).has_value();
}

QString softwareEncoderName(VideoCodec codec) {
    return codec == VideoCodec::hevc ? QStringLiteral("libx265") : QStringLiteral("libx264");
}

QString hardwareEncoderName(VideoCodec codec) {
    return codec == VideoCodec::hevc ? QStringLiteral("hevc_vaapi") : QStringLiteral("h264_vaapi");
}

// The probe and the command line built by mapArguments share this path, so the device tested is
// the device used.
QString hardwareDevicePath() {
    return QStringLiteral("/dev/dri/renderD128");
}

// The lock is held through the probe, so simultaneous first callers wait for one result. An
// override runs under the same non-recursive lock and must not call back into this function or the
// setter.
bool hardwareAvailable(VideoCodec codec) {
    std::lock_guard lock(probeMutex);
    // An override's answer is not cached, so real results are unaffected once it is removed.
    if (probeOverride) return probeOverride(codec);
    auto& answer = probedAnswer[codec == VideoCodec::hevc ? 1 : 0];
    if (!answer) {
        answer = probeHardware(codec);
        Log::system(lcMedia(), QStringLiteral("hardware encoder probe %1: %2")
                             .arg(hardwareEncoderName(codec),
                                  *answer ? QStringLiteral("available") : QStringLiteral("unavailable")));
    }
    return *answer;
}

// An empty function removes the override.
void setHardwareProbeForTesting(std::function<bool(VideoCodec)> probe) {
    std::lock_guard lock(probeMutex);
    probeOverride = std::move(probe);
}

// Used for software encoding when the request has no preset of its own.
QString nearestPreset(VideoCodec codec, bool speedPriority) {
    if (codec == VideoCodec::hevc) {
        return speedPriority ? QStringLiteral("ultrafast") : QStringLiteral("superfast");
    }
    return speedPriority ? QStringLiteral("veryfast") : QStringLiteral("faster");
}

// The caller owns the result and frees it with av_dict_free. It is null when there are no options,
// and a repeated key keeps its last value.
AVDictionary* EncoderMapping::makeDictionary() const {
    AVDictionary* dictionary = nullptr;
    for (const auto& [key, value] : options) {
        av_dict_set(&dictionary, key.toUtf8().constData(), value.toUtf8().constData(), 0);
    }
    return dictionary;
}

// Returns the first match, whereas makeDictionary lets the last duplicate win.
std::optional<QString> EncoderMapping::option(const QString& name) const {
    for (const auto& [key, value] : options) {
        if (key == name) return value;
    }
    return std::nullopt;
}

EncoderMapping mapEncoder(QStringView requestedEncoder, const OptionList& options, bool allowHardware) {
    EncoderMapping mapping;
    const auto requested = codecOfRequestedEncoder(requestedEncoder);
    if (!requested) {
        mapping.encoderName = requestedEncoder.toString();
        // A guess from the name: "libx265" gives HEVC, and a name with neither "265" nor "hevc"
        // gives H.264.
        mapping.codec = requestedEncoder.contains(QLatin1String("265")) || requestedEncoder.contains(QLatin1String("hevc"))
                            ? VideoCodec::hevc
                            : VideoCodec::h264;
        // Options keep their values here; only the stream suffix goes, and tag and pix_fmt move to
        // their own fields.
        for (const auto& [key, value] : options) {
            const QString name = baseName(key);
            if (name == QLatin1String("tag")) mapping.tag = value;
            else if (name == QLatin1String("pix_fmt")) mapping.pixelFormat = value;
            else mapping.options.append({name, value});
        }
        return mapping;
    }
    mapping.codec = *requested;
    // With allowHardware false the probe is not run at all. This must be settled before the loop,
    // because profile names depend on it.
    mapping.hardware = allowHardware && hardwareAvailable(*requested);
    mapping.encoderName = mapping.hardware ? hardwareEncoderName(*requested) : softwareEncoderName(*requested);
    bool speedPriority = false;
    bool hasPreset = false;
    for (const auto& [key, value] : options) {
        const QString name = baseName(key);
        // Read before the check below discards these options, since they still influence the
        // software preset.
        if (name == QLatin1String("prio_speed") || name == QLatin1String("realtime")) {
            speedPriority = speedPriority || isTrue(value);
        }
        if (requestedOnlyOptions().contains(name)) continue;
        if (name == QLatin1String("tag")) {
            mapping.tag = value;
        } else if (name == QLatin1String("pix_fmt")) {
            // Recorded for hardware as well, unlike in mapArguments, which drops it there.
            mapping.pixelFormat = value;
        } else if (name == QLatin1String("profile")) {
            mapping.options.append({name, mapProfile(value, mapping.codec, mapping.hardware)});
        } else {
            if (name == QLatin1String("preset")) hasPreset = true;
            mapping.options.append({name, value});
        }
    }
    // A caller's preset wins. Otherwise HEVC with realtime=1 gets "ultrafast", and H.264 without a
    // speed option gets "faster".
    if (!mapping.hardware && !hasPreset) {
        mapping.options.prepend({QStringLiteral("preset"), nearestPreset(mapping.codec, speedPriority)});
    }
    return mapping;
}

// Rewrites the first matching encoder argument and the options around it. The facts are gathered
// in a scan before any output is built, because a preset or filter may come after the encoder
// name.
QStringList mapArguments(const QStringList& arguments, bool allowHardware) {
    // Find the video encoder argument naming a requested hardware encoder.
    int encoderIndex = -1;
    std::optional<VideoCodec> codec;
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        const QString name = arguments[i];
        if (name == QLatin1String("-c:v") || name == QLatin1String("-codec:v") || name == QLatin1String("-vcodec") ||
            name == QLatin1String("-c:v:0") || name == QLatin1String("-codec:v:0")) {
            // An encoder option naming something else does not end the search; a later one may
            // still match.
            if (auto found = codecOfRequestedEncoder(arguments[i + 1])) {
                encoderIndex = i + 1;
                codec = found;
                break;
            }
        }
    }
    if (!codec) return arguments;

    bool speedPriority = false;
    bool hasPreset = false;
    bool hasFilterComplex = false;
    bool hasVideoFilter = false;
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (!arguments[i].startsWith(u'-')) continue;
        const QString name = baseName(QStringView(arguments[i]).mid(1));
        if ((name == QLatin1String("prio_speed") || name == QLatin1String("realtime")) && isTrue(arguments[i + 1])) {
            speedPriority = true;
        }
        if (name == QLatin1String("preset")) hasPreset = true;
        if (name == QLatin1String("filter_complex") || name == QLatin1String("lavfi")) hasFilterComplex = true;
        if (arguments[i] == QLatin1String("-vf") || arguments[i] == QLatin1String("-filter:v")) hasVideoFilter = true;
    }
    // The upload step is added through -vf, which ffmpeg does not combine with a complex filter
    // graph on the same stream, so such commands use software.
    const bool hardware = allowHardware && !hasFilterComplex && hardwareAvailable(*codec);

    QStringList result;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (i == encoderIndex) {
            result << (hardware ? hardwareEncoderName(*codec) : softwareEncoderName(*codec));
            if (!hardware && !hasPreset) result << QStringLiteral("-preset") << nearestPreset(*codec, speedPriority);
            continue;
        }
        // The option just before the encoder name is left out, so it is copied below and its value
        // is replaced on the next pass.
        if (argument.startsWith(u'-') && hasValue && i + 1 != encoderIndex) {
            const QString name = baseName(QStringView(argument).mid(1));
            if (requestedOnlyOptions().contains(name)) {
                ++i;  // drop the option and its value
                continue;
            }
            if (name == QLatin1String("profile")) {
                result << argument << mapProfile(arguments[i + 1], *codec, hardware);
                ++i;
                continue;
            }
            if (hardware && name == QLatin1String("pix_fmt")) {
                ++i;  // frames reach the hardware encoder as uploaded NV12 surfaces
                continue;
            }
            if (hardware && (argument == QLatin1String("-vf") || argument == QLatin1String("-filter:v"))) {
                // The upload goes last, so the caller's filters still work on frames in memory:
                // "scale=640:360" becomes "scale=640:360,format=nv12,hwupload".
                result << argument << arguments[i + 1] + QStringLiteral(",format=nv12,hwupload");
                ++i;
                continue;
            }
        }
        // With no filter to extend, one is inserted ahead of the encoder option, giving "-vf
        // format=nv12,hwupload -c:v h264_vaapi".
        if (hardware && !hasVideoFilter && i + 1 == encoderIndex) {
            result << QStringLiteral("-vf") << QStringLiteral("format=nv12,hwupload");
        }
        result << argument;
    }
    if (hardware) {
        // Prepended in reverse, so the list begins with "-vaapi_device" and then the path;
        // hwupload needs that device.
        result.prepend(hardwareDevicePath());
        result.prepend(QStringLiteral("-vaapi_device"));
    }
    return result;
}

}  // namespace kivo::HardwareEncoders
