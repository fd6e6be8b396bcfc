#include "Platform/Media/VideoColour.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/Libav.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/MediaAsset.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

QString nameOr(const char* name, bool unspecified) {
    return unspecified || !name ? QString() : QString::fromLatin1(name);
}

// The colour a picture's description names, as a stream's parameters or a decoded frame give it;
// its bit depth where its pixel format is known (false where it is not).
bool nameColour(VideoColour& colour, AVColorPrimaries primaries, AVColorTransferCharacteristic transfer,
                AVColorSpace matrix, AVColorRange range, int format) {
    colour.primaries = nameOr(av_color_primaries_name(primaries), primaries == AVCOL_PRI_UNSPECIFIED);
    colour.transfer = nameOr(av_color_transfer_name(transfer), transfer == AVCOL_TRC_UNSPECIFIED);
    colour.matrix = nameOr(av_color_space_name(matrix), matrix == AVCOL_SPC_UNSPECIFIED);
    colour.range = nameOr(av_color_range_name(range), range == AVCOL_RANGE_UNSPECIFIED);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (desc) colour.bitDepth = desc->comp[0].depth;
    return desc != nullptr;
}

qint64 units(AVRational value, double scale) {
    return value.den ? std::llround(av_q2d(value) * scale) : 0;
}

QString masteringText(const AVMasteringDisplayMetadata& m) {
    if (!m.has_primaries || !m.has_luminance) return {};
    auto xy = [&](const AVRational* point) {
        return QStringLiteral("(%1,%2)").arg(units(point[0], 50000)).arg(units(point[1], 50000));
    };
    // libavutil keeps the primaries in R, G, B order; x265 reads G, B, R.
    return QStringLiteral("G") + xy(m.display_primaries[1]) + QStringLiteral("B") + xy(m.display_primaries[2]) +
           QStringLiteral("R") + xy(m.display_primaries[0]) + QStringLiteral("WP") + xy(m.white_point) +
           QStringLiteral("L(%1,%2)").arg(units(m.max_luminance, 10000)).arg(units(m.min_luminance, 10000));
}

QString lightText(const AVContentLightMetadata& l) {
    if (l.MaxCLL == 0 && l.MaxFALL == 0) return {};
    return QStringLiteral("%1,%2").arg(l.MaxCLL).arg(l.MaxFALL);
}

// The HDR10 metadata of the stream's first picture (HEVC and AV1 carry it in the bitstream).
void readFirstPictureMetadata(const libav::InputFile& input, int streamIndex, VideoColour& colour) {
    const AVStream* stream = input->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return;
    libav::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) return;
    if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return;
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return;
    libav::PacketPtr packet = libav::makePacket();
    libav::FramePtr frame = libav::makeFrame();
    // The first picture comes out within a few packets; a file that gives none in this many is
    // taken as stating no metadata.
    constexpr int packetLimit = 256;
    bool draining = false;
    for (int read = 0; read < packetLimit;) {
        if (!draining) {
            const int result = av_read_frame(input.get(), packet.get());
            if (result == AVERROR(EINTR) || input.isCancelled()) throw CancellationError();
            if (result < 0) {
                draining = true;
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                if (packet->stream_index == streamIndex) {
                    ++read;
                    avcodec_send_packet(decoder.get(), packet.get());
                }
                av_packet_unref(packet.get());
            }
        }
        const int received = avcodec_receive_frame(decoder.get(), frame.get());
        if (received == AVERROR(EAGAIN) && !draining) continue;
        if (received < 0) return;
        if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            colour.masteringDisplay = masteringText(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data));
        }
        if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            colour.contentLight = lightText(*reinterpret_cast<const AVContentLightMetadata*>(side->data));
        }
        return;
    }
}

void insertBeforeOutput(QStringList& arguments, const QStringList& more) {
    const int at = std::max(0, static_cast<int>(arguments.size()) - 1);
    for (int i = 0; i < more.size(); ++i) arguments.insert(at + i, more[i]);
}

// Sets "-name value" for the video stream: replaces the value of the first option spelled one
// of `names`, else adds it before the output.
void setOption(QStringList& arguments, const QStringList& names, const QString& value) {
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (names.contains(arguments[i])) {
            arguments[i + 1] = value;
            return;
        }
    }
    insertBeforeOutput(arguments, {names.front(), value});
}

QStringList colourTags(const VideoColour& c) {
    QStringList tags;
    if (!c.primaries.isEmpty()) tags << QStringLiteral("-color_primaries") << c.primaries;
    if (!c.transfer.isEmpty()) tags << QStringLiteral("-color_trc") << c.transfer;
    if (!c.matrix.isEmpty()) tags << QStringLiteral("-colorspace") << c.matrix;
    if (!c.range.isEmpty()) tags << QStringLiteral("-color_range") << c.range;
    return tags;
}

// x265's HDR10 parameters ("master-display=...:max-cll=...:hdr10=1"); the colour tags reach
// the encoder's VUI from the codec context's colour fields.
QString x265ColourParams(const VideoColour& c) {
    QStringList params;
    if (!c.masteringDisplay.isEmpty()) params << QStringLiteral("master-display=") + c.masteringDisplay;
    if (!c.contentLight.isEmpty()) params << QStringLiteral("max-cll=") + c.contentLight;
    if (c.isPq()) params << QStringLiteral("hdr10=1");
    return params.join(QLatin1Char(':'));
}

QString merged(const QString& given, const QString& more) {
    if (given.isEmpty()) return more;
    if (more.isEmpty()) return given;
    return given + QLatin1Char(':') + more;
}

VideoColour bt709Sdr() {
    VideoColour c;
    c.primaries = c.transfer = c.matrix = QStringLiteral("bt709");
    c.range = QStringLiteral("tv");
    return c;
}

}  // namespace

QString VideoColour::description() const {
    const QString dynamic = isPq() ? QStringLiteral("PQ") : isHlg() ? QStringLiteral("HLG") : QStringLiteral("SDR");
    return dynamic + QLatin1Char(' ') + (primaries.isEmpty() ? QStringLiteral("untagged") : primaries) + QLatin1Char(' ') +
           QString::number(bitDepth) + QStringLiteral("-bit");
}

VideoColour readVideoColour(const QString& path) {
    VideoColour colour;
    try {
        const std::optional<MediaTrack> video = MediaAsset(path).firstTrack(MediaType::video);
        if (!video || video->streamIndex < 0) return colour;
        libav::InputFile input = libav::InputFile::open(path);
        input.watchCurrentTask();
        if (video->streamIndex >= static_cast<int>(input->nb_streams)) return colour;
        const AVStream* stream = input->streams[video->streamIndex];
        const AVCodecParameters* par = stream->codecpar;
        if (!nameColour(colour, par->color_primaries, par->color_trc, par->color_space, par->color_range, par->format) &&
            par->bits_per_raw_sample > 0) {
            colour.bitDepth = par->bits_per_raw_sample;
        }
        if (!colour.isHdr()) return colour;
        if (const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr)) {
            colour.masteringDisplay = masteringText(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side));
        }
        if (const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr)) {
            colour.contentLight = lightText(*reinterpret_cast<const AVContentLightMetadata*>(side));
        }
        if (colour.masteringDisplay.isEmpty() && colour.contentLight.isEmpty()) {
            readFirstPictureMetadata(input, video->streamIndex, colour);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Unreadable here means unreadable to the route too; its own checks say so.
    }
    return colour;
}

OutputColour OutputColour::forSources(const std::vector<VideoColour>& sources) {
    OutputColour output;
    bool anyHdr = false;
    for (const VideoColour& source : sources) anyHdr = anyHdr || source.isHdr();
    if (!anyHdr) return output;

    const VideoColour& first = sources.front();
    bool alike = first.isHdr();
    for (const VideoColour& source : sources) {
        alike = alike && source.transfer == first.transfer && source.primaries == first.primaries &&
                source.matrix == first.matrix;
    }
    if (alike) {
        output.kind_ = Kind::hdr;
        output.target_ = first;
        output.target_.bitDepth = 10;
        if (output.target_.range.isEmpty()) output.target_.range = QStringLiteral("tv");
        // The first picture's metadata stands for all (one file states one mastering display).
        for (const VideoColour& source : sources) {
            if (output.target_.masteringDisplay.isEmpty()) output.target_.masteringDisplay = source.masteringDisplay;
            if (output.target_.contentLight.isEmpty()) output.target_.contentLight = source.contentLight;
        }
        output.choice_ = QStringLiteral("keep ") + output.target_.description();
        return output;
    }
    output.kind_ = Kind::toneMapped;
    output.target_ = bt709Sdr();
    QStringList kinds;
    for (const VideoColour& source : sources) {
        if (!kinds.contains(source.description())) kinds << source.description();
    }
    output.choice_ = QStringLiteral("tone-map ") + kinds.join(QStringLiteral(", ")) + QStringLiteral(" to SDR bt709");
    return output;
}

QString OutputColour::inputFilter(const VideoColour& source) const {
    if (kind_ != Kind::toneMapped) return {};
    return toneMapFilter(source);
}

QString overlayGraphInColour(QString graph, const VideoColour& colour) {
    if (!colour.isHdr()) return graph;
    const QString primaries = colour.primaries.isEmpty() ? QStringLiteral("bt2020") : colour.primaries;
    graph.replace(QStringLiteral("[wm];"),
                  QStringLiteral(",format=gbrapf32le,zscale=tin=iec61966-2-1:pin=bt709:min=gbr:t=") + colour.transfer +
                      QStringLiteral(":p=") + primaries + QStringLiteral(":m=gbr:npl=203,format=gbrap10le[wm];"));
    graph.replace(QStringLiteral("[wm]overlay="), QStringLiteral("[wm]overlay=format=yuv420p10:"));
    return graph;
}

VideoColour frameColour(const AVFrame* frame) {
    VideoColour colour;
    nameColour(colour, frame->color_primaries, frame->color_trc, frame->colorspace, frame->color_range, frame->format);
    return colour;
}

QString toneMapFilter(const VideoColour& source, bool rgb) {
    if (!source.isHdr()) return {};
    // To linear light (100 cd/m² as 1.0), to BT.709 primaries, Hable's curve, then BT.709 video.
    const QString primaries = source.primaries.isEmpty() ? QStringLiteral("bt2020") : source.primaries;
    const QString matrix = source.matrix.isEmpty() ? QStringLiteral("bt2020nc") : source.matrix;
    const QString range = source.range == QLatin1String("pc") ? QStringLiteral("full") : QStringLiteral("limited");
    return QStringLiteral("zscale=tin=") + source.transfer + QStringLiteral(":pin=") + primaries + QStringLiteral(":min=") +
           matrix + QStringLiteral(":rin=") + range +
           QStringLiteral(":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,") +
           (rgb ? QStringLiteral("zscale=t=bt709,format=gbrp,")
                : QStringLiteral("zscale=t=bt709:m=bt709:r=limited,format=yuv420p,"));
}

QString OutputColour::pixelFormat() const {
    return kind_ == Kind::hdr ? QStringLiteral("yuv420p10le") : QStringLiteral("yuv420p");
}

QStringList OutputColour::encoderArguments(const QStringList& given) const {
    if (kind_ == Kind::sdr || given.isEmpty()) return given;
    QStringList arguments = given;
    if (kind_ == Kind::toneMapped) {
        insertBeforeOutput(arguments, colourTags(target_));
        return arguments;
    }
    setOption(arguments, {QStringLiteral("-c:v"), QStringLiteral("-codec:v"), QStringLiteral("-vcodec")},
              QStringLiteral("libx265"));
    setOption(arguments, {QStringLiteral("-pix_fmt")}, pixelFormat());
    setOption(arguments, {QStringLiteral("-profile:v")}, QStringLiteral("main10"));
    setOption(arguments, {QStringLiteral("-tag:v")}, QStringLiteral("hvc1"));
    QString params;
    int paramsAt = -1;
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-x265-params")) {
            paramsAt = i + 1;
            params = arguments[i + 1];
        }
    }
    params = merged(params, x265ColourParams(target_));
    if (paramsAt >= 0) {
        arguments[paramsAt] = params;
    } else {
        insertBeforeOutput(arguments, {QStringLiteral("-x265-params"), params});
    }
    insertBeforeOutput(arguments, colourTags(target_));
    return arguments;
}

QString OutputColour::configure(AVCodecContext* context, const QString& x265Params) const {
    if (kind_ == Kind::sdr) return {};
    const QByteArray primaries = target_.primaries.toLatin1();
    const QByteArray transfer = target_.transfer.toLatin1();
    const QByteArray matrix = target_.matrix.toLatin1();
    if (const int v = av_color_primaries_from_name(primaries.constData()); v >= 0) {
        context->color_primaries = static_cast<AVColorPrimaries>(v);
    }
    if (const int v = av_color_transfer_from_name(transfer.constData()); v >= 0) {
        context->color_trc = static_cast<AVColorTransferCharacteristic>(v);
    }
    if (const int v = av_color_space_from_name(matrix.constData()); v >= 0) {
        context->colorspace = static_cast<AVColorSpace>(v);
    }
    context->color_range = target_.range == QLatin1String("pc") ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (kind_ != Kind::hdr) return {};
    context->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    context->profile = FF_PROFILE_HEVC_MAIN_10;
    return merged(x265Params, x265ColourParams(target_));
}

}  // namespace kivo
