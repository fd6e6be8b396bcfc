/*
 * Reads the colour a video states, chooses one output colour for a set of sources, and expresses
 * that choice as ffmpeg filter text, command-line options or encoder context fields. An empty name
 * in a VideoColour means "not stated"; shown() fills such names with what a player would assume,
 * and the SDR comparisons and conversions work on its result. Data runs from readVideoColour()
 * through OutputColour::forSources() to inputFilter() for each source and to encoderArguments() or
 * configure() for the encoder. The conversion and tone-mapping filter texts are either empty or
 * end in a comma, so that they can stand directly before another filter.
 */
#include "Platform/Media/VideoColour.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/Libav.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/MediaAsset.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// libav has a real word for its unspecified values and gives null for values it cannot name; both
// become the empty string here, so later code has one test for "not stated".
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
    // The first component's depth stands for the picture: yuv420p gives 8, yuv420p10le gives 10.
    if (desc) colour.bitDepth = desc->comp[0].depth;
    return desc != nullptr;
}

// Turns a rational into a whole number of 1/scale steps: 0.708 at scale 50000 becomes 35400. A
// zero denominator gives 0, since the division would have no finite result to round.
qint64 units(AVRational value, double scale) {
    return value.den ? std::llround(av_q2d(value) * scale) : 0;
}

// Writes x265's master-display value, with chromaticities in steps of 0.00002 and luminance in
// steps of 0.0001 cd/m²: a display of 1000 to 0.0001 cd/m² ends in "L(10000000,1)". The value has
// no form for half the data, so primaries without luminance, or the reverse, give an empty text.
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

// Two zeros mean that no light level is stated. A single zero is kept, so 1000 and 0 give
// "1000,0".
QString lightText(const AVContentLightMetadata& l) {
    if (l.MaxCLL == 0 && l.MaxFALL == 0) return {};
    return QStringLiteral("%1,%2").arg(l.MaxCLL).arg(l.MaxFALL);
}

// The HDR10 metadata of the stream's first picture (HEVC and AV1 carry it in the bitstream).
void readFirstPictureMetadata(const libav::InputFile& input, int streamIndex, VideoColour& colour) {
    // Decodes from wherever `input` stands, so it has to be called before other packets are read
    // from it. Each early return leaves `colour` as it was, which callers see as no metadata
    // stated.
    const AVStream* stream = input->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return;
    libav::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) return;
    if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return;
    // Frame threading would hold pictures back by about one packet per thread; a single thread
    // lets the first picture out as early as possible.
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return;
    libav::PacketPtr packet = libav::makePacket();
    libav::FramePtr frame = libav::makeFrame();
    // The first picture comes out within a few packets; a file that gives none in this many is
    // taken as stating no metadata.
    constexpr int packetLimit = 256;
    bool draining = false;
    // Only packets of the wanted stream count towards the limit, so a long run of sound packets
    // does not use it up. Draining does not count either, but ends at once: the decoder then gives
    // a picture or an error, and both return.
    for (int read = 0; read < packetLimit;) {
        if (!draining) {
            const int result = av_read_frame(input.get(), packet.get());
            // Cancellation must not pass for the end of the file, or a cancelled read would be
            // reported as a video without metadata.
            if (result == AVERROR(EINTR) || input.isCancelled()) throw CancellationError();
            if (result < 0) {
                // At the end of the file the null packet makes the decoder give up pictures it
                // still holds for reordering, so a very short video is covered too.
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
        // The decoder wants more input. This is also the usual result after a packet of another
        // stream, when nothing new was sent.
        if (received == AVERROR(EAGAIN) && !draining) continue;
        if (received < 0) return;
        if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            colour.masteringDisplay = masteringText(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data));
        }
        if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            colour.contentLight = lightText(*reinterpret_cast<const AVContentLightMetadata*>(side->data));
        }
        // Only the first picture is asked, whether or not it carried metadata.
        return;
    }
}

// The last argument is taken to be the output, and ffmpeg applies options to the output that
// follows them. With "-c:v libx264 out.mp4" (three arguments) insertion starts at index 2 and the
// output stays last. For an empty list the maximum keeps the index at 0.
void insertBeforeOutput(QStringList& arguments, const QStringList& more) {
    const int at = std::max(0, static_cast<int>(arguments.size()) - 1);
    for (int i = 0; i < more.size(); ++i) arguments.insert(at + i, more[i]);
}

// Sets "-name value" for the video stream: replaces the value of the first option spelled one
// of `names`, else adds it before the output.
void setOption(QStringList& arguments, const QStringList& names, const QString& value) {
    // The bound keeps the last argument, the output, from being taken as an option and guarantees
    // that a value follows each match.
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (names.contains(arguments[i])) {
            arguments[i + 1] = value;
            return;
        }
    }
    insertBeforeOutput(arguments, {names.front(), value});
}

// The list holds strict flag and value pairs, which sourceColourArguments() relies on when it
// walks it in steps of two. Names that are not stated get no flag, leaving the encoder's default.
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
    // The result is empty for an HLG picture without metadata, since hdr10=1 is given for PQ only.
    QStringList params;
    if (!c.masteringDisplay.isEmpty()) params << QStringLiteral("master-display=") + c.masteringDisplay;
    if (!c.contentLight.isEmpty()) params << QStringLiteral("max-cll=") + c.contentLight;
    if (c.isPq()) params << QStringLiteral("hdr10=1");
    return params.join(QLatin1Char(':'));
}

// The caller's parameters come first, and an empty side leaves no stray colon.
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

// What a player takes an untagged picture of `height` lines as: BT.709 from 720 lines up,
// BT.601 (smpte170m) below; limited range.
VideoColour untaggedAt(int height) {
    // The limit is inclusive: 720 lines are BT.709, 719 are BT.601. An unknown height of 0
    // therefore counts as BT.601.
    if (height >= 720) return bt709Sdr();
    VideoColour c;
    c.primaries = c.transfer = c.matrix = QStringLiteral("smpte170m");
    c.range = QStringLiteral("tv");
    c.height = height;
    return c;
}

// The 525-line and 625-line names stand for the same matrix coefficients, so a change between them
// needs no conversion.
bool isBt601Matrix(const QString& m) { return m == QLatin1String("smpte170m") || m == QLatin1String("bt470bg"); }
bool isBt601Primaries(const QString& p) { return p == QLatin1String("smpte170m") || p == QLatin1String("bt470bg"); }
// The SDR curves that are one curve (BT.709's, also written as BT.601's and BT.2020's).
bool isBt709Curve(const QString& t) {
    return t == QLatin1String("bt709") || t == QLatin1String("smpte170m") || t == QLatin1String("bt2020-10") ||
           t == QLatin1String("bt2020-12");
}

// The three comparisons are used on names shown() has filled in. An empty name is alike only to
// another empty one, so unfilled colours would compare as different from their assumed values.
bool alikeMatrix(const QString& a, const QString& b) { return a == b || (isBt601Matrix(a) && isBt601Matrix(b)); }
// BT.601's and BT.709's primaries lie a few code values apart: video tools and players take one
// for the other, so only other gamuts (BT.2020, DCI-P3, ...) are converted.
bool isBt709Gamut(const QString& p) { return p == QLatin1String("bt709") || isBt601Primaries(p); }
bool alikePrimaries(const QString& a, const QString& b) { return a == b || (isBt709Gamut(a) && isBt709Gamut(b)); }
bool alikeTransfer(const QString& a, const QString& b) { return a == b || (isBt709Curve(a) && isBt709Curve(b)); }

// zscale's name for an SDR transfer: the one BT.709 curve by its usual name, others as they are.
QString zscaleTransfer(const QString& t) { return isBt709Curve(t) ? QStringLiteral("bt709") : t; }

// These formats mean full range by themselves, so a stream in one of them may leave its range
// field unspecified.
bool isJpegRangeFormat(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// The stored format's traits: RGB (or a palette of RGB) and a JPEG-style full range.
void nameFormat(VideoColour& colour, int format) {
    // Has to run after nameColour(): the range is taken from the format only where the stream's
    // own field left it empty. An unknown format changes nothing.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!desc) return;
    // A palette picture stores indices, but its palette entries are RGB, so it is handled as RGB.
    colour.rgb = (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
    if (colour.range.isEmpty() && isJpegRangeFormat(format)) colour.range = QStringLiteral("pc");
}

}  // namespace

// Uses the names as stated, not as shown, for example "PQ bt2020 10-bit" or "SDR untagged 8-bit".
// The text also serves to list each kind of source once in the output's choice line.
QString VideoColour::description() const {
    const QString dynamic = isPq() ? QStringLiteral("PQ") : isHlg() ? QStringLiteral("HLG") : QStringLiteral("SDR");
    return dynamic + QLatin1Char(' ') + (primaries.isEmpty() ? QStringLiteral("untagged") : primaries) + QLatin1Char(' ') +
           QString::number(bitDepth) + QStringLiteral("-bit");
}

// Fills the gaps with what a player assumes, and applying it twice gives the same result as once.
// An untagged 576-line picture becomes smpte170m throughout; the same picture with only its matrix
// stated as bt709 gets BT.709 primaries and transfer as well. Names that are stated are kept,
// except a matrix that does not fit the kind of picture.
VideoColour VideoColour::shown() const {
    VideoColour c = *this;
    VideoColour assumed = untaggedAt(height);
    // A stated matrix says what the picture was made in (as players take it): BT.709's or
    // BT.2020's primaries and curve, whatever its height.
    if (!rgb && (matrix == QLatin1String("bt709") || matrix == QLatin1String("bt2020nc") ||
                 matrix == QLatin1String("bt2020c"))) {
        assumed.primaries = matrix == QLatin1String("bt709") ? matrix : QStringLiteral("bt2020");
        assumed.transfer = QStringLiteral("bt709");
    }
    if (c.primaries.isEmpty() || c.primaries == QLatin1String("unknown")) c.primaries = assumed.primaries;
    if (c.transfer.isEmpty() || c.transfer == QLatin1String("unknown")) c.transfer = assumed.transfer;
    // RGB samples have no Y'CbCr matrix, so whatever is stated gives way to "gbr", and an unstated
    // range is full instead of limited.
    if (rgb) {
        c.matrix = QStringLiteral("gbr");
        if (c.range.isEmpty()) c.range = QStringLiteral("pc");
    } else if (c.matrix.isEmpty() || c.matrix == QLatin1String("unknown") || c.matrix == QLatin1String("gbr")) {
        // A "gbr" matrix on a picture that is not RGB cannot describe its samples, so it is
        // treated like an unstated one.
        c.matrix = assumed.matrix;
    }
    if (c.range.isEmpty() || c.range == QLatin1String("unknown")) c.range = QStringLiteral("tv");
    return c;
}

// Ranges must match exactly, so limited and full range are never alike, and RGB's "gbr" matrix
// differs from each Y'CbCr one. Bit depth, height and HDR metadata are not compared directly.
bool VideoColour::looksAlike(const VideoColour& other) const {
    const VideoColour a = shown();
    const VideoColour b = other.shown();
    return alikeMatrix(a.matrix, b.matrix) && alikePrimaries(a.primaries, b.primaries) &&
           alikeTransfer(a.transfer, b.transfer) && a.range == b.range;
}

// A stated limited range alone does not count, because an untagged picture is read that way
// anyway; full range does, since ignoring it would change the picture.
bool VideoColour::isTagged() const {
    return !primaries.isEmpty() || !transfer.isEmpty() || !matrix.isEmpty() || range == QLatin1String("pc");
}

// Works on the shown matrix, so an untagged 1080-line picture gives BT.709. Both BT.601 names, and
// any matrix not listed, end at the last line.
int swsColourspace(const VideoColour& colour) {
    const QString m = colour.shown().matrix;
    if (m == QLatin1String("bt709")) return SWS_CS_ITU709;
    if (m == QLatin1String("fcc")) return SWS_CS_FCC;
    if (m == QLatin1String("smpte240m")) return SWS_CS_SMPTE240M;
    if (m == QLatin1String("bt2020nc") || m == QLatin1String("bt2020c")) return SWS_CS_BT2020;
    return SWS_CS_ITU601;
}

bool isFullRange(const VideoColour& colour) { return colour.shown().range == QLatin1String("pc"); }

// For an untagged 576-line source and a BT.709 limited target the result is
// "zscale=min=smpte170m:rin=limited:pin=bt709:tin=bt709:m=bt709:r=limited:p=bt709:t=bt709,format=yuv420p,":
// only the matrix changes, because primaries and curve count as alike. HDR on either side gives an
// empty text, as this chain has no tone mapping.
QString sdrConversionFilter(const VideoColour& source, const VideoColour& target, bool rgb) {
    if (source.isHdr() || target.isHdr()) return {};
    const VideoColour from = source.shown();
    const VideoColour to = target.shown();
    const QString ending = rgb ? QStringLiteral("format=gbrp,") : QStringLiteral("format=yuv420p,");
    if (!rgb && from.looksAlike(to)) return {};
    // For RGB output from an RGB source only another gamut or curve calls for a filter; a Y'CbCr
    // source goes on even when its colours are alike, because it still has to become RGB.
    if (rgb && from.rgb && alikePrimaries(from.primaries, to.primaries) && alikeTransfer(from.transfer, to.transfer)) {
        return {};
    }
    auto zrange = [](const VideoColour& c) {
        return c.range == QLatin1String("pc") ? QStringLiteral("full") : QStringLiteral("limited");
    };
    // Primaries taken alike are left alone (no trip through linear light).
    const QString fromPrimaries = alikePrimaries(from.primaries, to.primaries) ? to.primaries : from.primaries;
    // Alike curves get the same name on both sides, so zscale has no curve to undo. Unlike ones
    // keep their own, with BT.709's variants under a single name.
    const QString fromTransfer = alikeTransfer(from.transfer, to.transfer) ? zscaleTransfer(to.transfer) : zscaleTransfer(from.transfer);
    QString chain = QStringLiteral("zscale=min=") + from.matrix + QStringLiteral(":rin=") + zrange(from) +
                    QStringLiteral(":pin=") + fromPrimaries + QStringLiteral(":tin=") + fromTransfer;
    // The conditional spans the whole sum: RGB output gets the fixed matrix and full range, and
    // only the other case appends the target's matrix and range.
    chain += rgb ? QStringLiteral(":m=gbr:r=full") : QStringLiteral(":m=") + to.matrix + QStringLiteral(":r=") + zrange(to);
    chain += QStringLiteral(":p=") + to.primaries + QStringLiteral(":t=") + zscaleTransfer(to.transfer) + QLatin1Char(',');
    return chain + ending;
}

// Only the gamut and the curve decide for an SDR picture: an untagged 480-line one is shown as
// smpte170m, which is alike to BT.709 in both, and needs no filter. A different matrix or range
// alone does not cause one.
QString displayFilter(const VideoColour& colour) {
    if (colour.isHdr()) return toneMapFilter(colour, /*rgb=*/true);
    const VideoColour shown = colour.shown();
    if (alikePrimaries(shown.primaries, QStringLiteral("bt709")) && alikeTransfer(shown.transfer, QStringLiteral("bt709"))) {
        return {};
    }
    return sdrConversionFilter(colour, bt709Sdr(), /*rgb=*/true);
}

// Failures other than cancellation do not reach the caller: it gets whatever was read up to that
// point, down to a colour with nothing stated.
VideoColour readVideoColour(const QString& path) {
    VideoColour colour;
    try {
        const std::optional<MediaTrack> video = MediaAsset(path).firstTrack(MediaType::video);
        if (!video || video->streamIndex < 0) return colour;
        libav::InputFile input = libav::InputFile::open(path);
        input.watchCurrentTask();
        // The index comes from MediaAsset's own look at the file, so it is checked against the
        // streams of this input before use.
        if (video->streamIndex >= static_cast<int>(input->nb_streams)) return colour;
        const AVStream* stream = input->streams[video->streamIndex];
        const AVCodecParameters* par = stream->codecpar;
        // nameColour() sets the depth from the pixel format; the raw sample depth is used only
        // where that format is unknown.
        if (!nameColour(colour, par->color_primaries, par->color_trc, par->color_space, par->color_range, par->format) &&
            par->bits_per_raw_sample > 0) {
            colour.bitDepth = par->bits_per_raw_sample;
        }
        nameFormat(colour, par->format);
        colour.height = par->height;
        // The HDR10 metadata is used only for HDR output, so an SDR file is spared the further
        // reading and decoding.
        if (!colour.isHdr()) return colour;
        if (const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr)) {
            colour.masteringDisplay = masteringText(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side));
        }
        if (const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr)) {
            colour.contentLight = lightText(*reinterpret_cast<const AVContentLightMetadata*>(side));
        }
        // Decoding is the costly way and is taken only when the container states neither value.
        // One value found there is enough to skip it.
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

// Without HDR sources the choice is forSdrSources()'s. HDR sources that agree are kept as HDR, and
// any other mix, such as PQ with HLG or HDR with SDR, is tone-mapped to BT.709. Without a given
// output height the first source's height is used.
OutputColour OutputColour::forSources(const std::vector<VideoColour>& sources, int outputHeight) {
    OutputColour output;
    output.height_ = std::max(outputHeight, 0);
    if (sources.empty()) return output;
    bool anyHdr = false;
    for (const VideoColour& source : sources) anyHdr = anyHdr || source.isHdr();
    if (!anyHdr) {
        const int height = outputHeight > 0 ? outputHeight : sources.front().height;
        output = forSdrSources(sources, height);
        // The assignment above replaced the whole object, including the height set at the start,
        // so the height is set again.
        output.height_ = std::max(height, 0);
        return output;
    }
    output.height_ = outputHeight > 0 ? outputHeight : std::max(sources.front().height, 0);

    const VideoColour& first = sources.front();
    // Compares the names as stated, not as shown: a PQ source without primaries and one tagged
    // bt2020 are unlike and lead to tone mapping. Starting from the first source's own state means
    // an SDR first source rules out keeping HDR.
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
            // The first source that states a value supplies it, so the two values may come from
            // different sources.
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

// `sources` must not be empty, since its first element is read. One untagged 480-line source into
// a 1080-line output is not left untouched: it is shown as smpte170m but would be read as bt709 at
// the new size, so smpte170m is kept and stated. An untagged 480-line and an untagged 1080-line
// source together are unlike, and the target becomes bt709.
OutputColour OutputColour::forSdrSources(const std::vector<VideoColour>& sources, int outputHeight) {
    OutputColour output;
    const VideoColour assumed = untaggedAt(outputHeight);
    // Untouched: every picture untagged, limited-range Y'CbCr, read at the output's size as at
    // its own (an RGB picture into an SD output: libswscale's default matrix is BT.601's).
    bool untouched = true;
    for (const VideoColour& source : sources) {
        const bool readAlike = source.rgb ? outputHeight < 720 && source.primaries.isEmpty() && source.transfer.isEmpty()
                                          : !source.isTagged() && source.looksAlike(assumed);
        untouched = untouched && readAlike;
    }
    if (untouched) return output;

    output.kind_ = Kind::sdrStated;
    const VideoColour first = sources.front().shown();
    bool alike = !first.rgb;
    for (const VideoColour& source : sources) alike = alike && !source.rgb && source.looksAlike(first);
    // Pictures shown alike keep their colour, now stated; unlike ones (or RGB) are converted to
    // what an untagged picture of the output's size is read as, and it is stated too.
    output.target_ = alike ? first : assumed;
    // The output is limited range even when all sources are full range; looksAlike() compares
    // ranges, so inputFilter() then converts those sources.
    output.target_.range = QStringLiteral("tv");
    output.target_.bitDepth = 8;
    output.target_.rgb = false;
    output.target_.height = outputHeight;
    output.target_.masteringDisplay.clear();
    output.target_.contentLight.clear();
    QStringList kinds;
    for (const VideoColour& source : sources) {
        // Only sources that need converting are named; when none does, the choice reads "state"
        // instead of "convert".
        if (!output.converts(source)) continue;
        const QString kind = source.rgb ? QStringLiteral("SDR RGB") : source.description();
        if (!kinds.contains(kind)) kinds << kind;
    }
    output.choice_ = kinds.isEmpty() ? QStringLiteral("state ") + output.target_.description()
                                     : QStringLiteral("convert ") + kinds.join(QStringLiteral(", ")) +
                                           QStringLiteral(" to ") + output.target_.description();
    return output;
}

// An untouched output needs no filter, and a kept HDR output has only sources that agree with it.
// In a tone-mapped output the SDR sources still pass through the SDR conversion, which is empty
// for those already alike to BT.709.
QString OutputColour::inputFilter(const VideoColour& source) const {
    if (kind_ == Kind::sdr || kind_ == Kind::hdr) return {};
    if (source.isHdr()) return kind_ == Kind::toneMapped ? toneMapFilter(source) : QString();
    return sdrConversionFilter(source, target_);
}

// Works by text replacement: the graph has to label its overlay picture "[wm]" and use it in
// exactly these spellings, otherwise it comes back unchanged.
QString overlayGraphInColour(QString graph, const VideoColour& colour) {
    if (!colour.isHdr()) return graph;
    const QString primaries = colour.primaries.isEmpty() ? QStringLiteral("bt2020") : colour.primaries;
    // The overlay is read as sRGB with BT.709 primaries and brought to the video's curve and
    // gamut, its white placed at 203 cd/m² instead of the HDR peak. The formats with an alpha
    // plane keep its transparency.
    graph.replace(QStringLiteral("[wm];"),
                  QStringLiteral(",format=gbrapf32le,zscale=tin=iec61966-2-1:pin=bt709:min=gbr:t=") + colour.transfer +
                      QStringLiteral(":p=") + primaries + QStringLiteral(":m=gbr:npl=203,format=gbrap10le[wm];"));
    // The overlay filter blends in 8-bit 4:2:0 unless told otherwise, which would cost the HDR
    // picture its 10-bit precision.
    graph.replace(QStringLiteral("[wm]overlay="), QStringLiteral("[wm]overlay=format=yuv420p10:"));
    return graph;
}

VideoColour frameColour(const AVFrame* frame) {
    VideoColour colour;
    nameColour(colour, frame->color_primaries, frame->color_trc, frame->colorspace, frame->color_range, frame->format);
    nameFormat(colour, frame->format);
    colour.height = frame->height;
    return colour;
}

// Names an HDR source leaves out are taken as BT.2020's, without the height rule shown() applies
// to SDR.
QString toneMapFilter(const VideoColour& source, bool rgb) {
    if (!source.isHdr()) return {};
    // To linear light (100 cd/m² as 1.0), to BT.709 primaries, Hable's curve, then BT.709 video.
    const QString primaries = source.primaries.isEmpty() ? QStringLiteral("bt2020") : source.primaries;
    const QString matrix = source.matrix.isEmpty() ? QStringLiteral("bt2020nc") : source.matrix;
    const QString range = source.range == QLatin1String("pc") ? QStringLiteral("full") : QStringLiteral("limited");
    // Floating point keeps values above 1.0 until the tone curve: with 100 cd/m² as 1.0, PQ's peak
    // of 10000 cd/m² is 100.0, which an integer format would clip. desat=0 switches off the
    // filter's own desaturation of highlights.
    return QStringLiteral("zscale=tin=") + source.transfer + QStringLiteral(":pin=") + primaries + QStringLiteral(":min=") +
           matrix + QStringLiteral(":rin=") + range +
           QStringLiteral(":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,") +
           (rgb ? QStringLiteral("zscale=t=bt709,format=gbrp,")
                : QStringLiteral("zscale=t=bt709:m=bt709:r=limited,format=yuv420p,"));
}

// With nothing stated in the output, its colour is what its height alone makes a player assume.
VideoColour OutputColour::held() const {
    if (kind_ == Kind::sdr) return untaggedAt(height_);
    return target_.orAtHeight(height_).shown();
}

QString OutputColour::pixelFormat() const {
    return kind_ == Kind::hdr ? QStringLiteral("yuv420p10le") : QStringLiteral("yuv420p");
}

// `given` is a list of ffmpeg arguments ending in the output. An empty list stays empty, so no
// options are made up for a command that has none.
QStringList OutputColour::encoderArguments(const QStringList& given) const {
    if (kind_ == Kind::sdr || given.isEmpty()) return given;
    QStringList arguments = given;
    if (kind_ != Kind::hdr) {
        const VideoColour& t = target_;
        setOption(arguments, {QStringLiteral("-color_primaries")}, t.primaries);
        setOption(arguments, {QStringLiteral("-color_trc")}, t.transfer);
        setOption(arguments, {QStringLiteral("-colorspace")}, t.matrix);
        setOption(arguments, {QStringLiteral("-color_range")}, t.range);
        return arguments;
    }
    // Kept HDR overrides the requested encoder, because the metadata is passed as x265 parameters.
    // The 10-bit pixel format and the main10 profile below have to agree with each other.
    setOption(arguments, {QStringLiteral("-c:v"), QStringLiteral("-codec:v"), QStringLiteral("-vcodec")},
              QStringLiteral("libx265"));
    setOption(arguments, {QStringLiteral("-pix_fmt")}, pixelFormat());
    setOption(arguments, {QStringLiteral("-profile:v")}, QStringLiteral("main10"));
    // ffmpeg marks HEVC in MP4 as hev1 by default, which some players refuse.
    setOption(arguments, {QStringLiteral("-tag:v")}, QStringLiteral("hvc1"));
    QString params;
    int paramsAt = -1;
    // There is no break, so the last -x265-params is the one extended, as ffmpeg uses the last
    // value of a repeated option.
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-x265-params")) {
            paramsAt = i + 1;
            params = arguments[i + 1];
        }
    }
    // "aq-mode=3" with a PQ target that has no metadata becomes "aq-mode=3:hdr10=1".
    params = merged(params, x265ColourParams(target_));
    if (paramsAt >= 0) {
        arguments[paramsAt] = params;
    } else {
        insertBeforeOutput(arguments, {QStringLiteral("-x265-params"), params});
    }
    // These are added without looking for earlier ones; standing right before the output, they
    // come after any such option, and the last one counts.
    insertBeforeOutput(arguments, colourTags(target_));
    return arguments;
}

// Keeps the source's own colour instead of choosing a new one. SDR tags are written as stated,
// without shown()'s assumptions, so an untagged source stays untagged.
QStringList sourceColourArguments(const QStringList& given, const VideoColour& source) {
    if (source.isHdr()) return OutputColour::forSource(source).encoderArguments(given);
    if (given.isEmpty()) return given;
    QStringList arguments = given;
    // The yuvj420p format makes the encoder take full-range samples as they are. RGB is left out
    // because its full range describes RGB samples, not the Y'CbCr ones written.
    if (source.range == QLatin1String("pc") && !source.rgb) {
        setOption(arguments, {QStringLiteral("-pix_fmt")}, QStringLiteral("yuvj420p"));
    }
    const QStringList tags = colourTags(source);
    for (qsizetype i = 0; i + 1 < tags.size(); i += 2) setOption(arguments, {tags[i]}, tags[i + 1]);
    return arguments;
}

// Sets the same colour for an encoder used through libavcodec, and has to run before the encoder
// is opened, which is when the fields are read. The returned x265 parameters include `x265Params`
// only for HDR; for other kinds the result is empty.
QString OutputColour::configure(AVCodecContext* context, const QString& x265Params) const {
    if (kind_ == Kind::sdr) return {};
    const QByteArray primaries = target_.primaries.toLatin1();
    const QByteArray transfer = target_.transfer.toLatin1();
    const QByteArray matrix = target_.matrix.toLatin1();
    // A name libav does not know gives a negative value, and the context's field then keeps what
    // it had; the same holds for the transfer and the matrix.
    if (const int v = av_color_primaries_from_name(primaries.constData()); v >= 0) {
        context->color_primaries = static_cast<AVColorPrimaries>(v);
    }
    if (const int v = av_color_transfer_from_name(transfer.constData()); v >= 0) {
        context->color_trc = static_cast<AVColorTransferCharacteristic>(v);
    }
    if (const int v = av_color_space_from_name(matrix.constData()); v >= 0) {
        context->colorspace = static_cast<AVColorSpace>(v);
    }
    // Unlike the names above, the range is always set, and anything but "pc" is written as
    // limited.
    context->color_range = target_.range == QLatin1String("pc") ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (kind_ != Kind::hdr) return {};
    context->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    context->profile = FF_PROFILE_HEVC_MAIN_10;
    return merged(x265Params, x265ColourParams(target_));
}

}  // namespace kivo
