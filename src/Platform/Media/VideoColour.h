#pragma once

// The colour a file's picture is stored in (primaries, transfer, matrix, range, bit depth and an
// HDR10 picture's mastering display and light levels), and the colour one output of several
// sources is written in: an HDR source re-encoded alone (or with sources of its own HDR) stays
// that HDR as 10-bit HEVC with its metadata; sources of unlike colour are converted to one space
// (HDR tone-mapped to SDR BT.709) and the output is tagged as what it holds; SDR stays as it is.
//
// The ffmpeg routes take the decision as arguments (a filter that converts a clip, the encoder's
// pixel format, profile, colour tags and x265 parameters); the in-process writers as codec
// context fields.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct AVCodecContext;
struct AVFrame;

namespace kivo {

struct VideoColour {
    // ffmpeg's names ("bt2020", "smpte2084", "bt2020nc", "tv"); empty when the file states none.
    QString primaries;
    QString transfer;
    QString matrix;
    QString range;
    int bitDepth = 8;
    // An HDR10 picture's metadata in x265's terms: "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"
    // (chromaticities in 0.00002, luminance in 0.0001 cd/m²) and "MaxCLL,MaxFALL".
    QString masteringDisplay;
    QString contentLight;
    // The stored picture's height (0: unknown) and whether it is stored as RGB (no matrix, full
    // range): what a player goes by where the file states no colour.
    int height = 0;
    bool rgb = false;

    bool isPq() const { return transfer == QLatin1String("smpte2084"); }
    bool isHlg() const { return transfer == QLatin1String("arib-std-b67"); }
    bool isHdr() const { return isPq() || isHlg(); }
    // "PQ bt2020 10-bit", "HLG bt2020 10-bit", "SDR bt709 8-bit", "SDR untagged 8-bit".
    QString description() const;

    // The colour a player shows this SDR picture in: its own tags; where it states no primaries or
    // transfer, those of its stated matrix (BT.709's, BT.2020's); where it states none of them,
    // BT.709 from 720 lines up and BT.601 below (full range for RGB and JPEG-style pictures).
    // Every field filled; RGB pictures keep the matrix "gbr".
    VideoColour shown() const;
    // Whether a player shows `other` as it shows this picture (BT.601's two matrices, primaries
    // and the one SDR curve counted alike): no pixel needs converting from one to the other.
    bool looksAlike(const VideoColour& other) const;
    // Whether the file states any colour of its own beyond a limited range.
    bool isTagged() const;
    // This colour, a picture of unknown height taken as read at `fallbackHeight`.
    VideoColour orAtHeight(int fallbackHeight) const {
        VideoColour c = *this;
        if (c.height <= 0) c.height = fallbackHeight;
        return c;
    }

    bool operator==(const VideoColour&) const = default;
};

// The colour of the file's picture (the video track players play); SDR 8-bit without tags when
// the file cannot be read or has no picture. The mastering and light-level metadata come from
// the stream, else from its first picture's side data (HEVC carries them in SEI messages).
VideoColour readVideoColour(const QString& path);

// The libavfilter chain that tone-maps an HDR picture of `source`'s colour to 8-bit SDR BT.709
// (zscale to linear light, BT.709 primaries, Hable's curve; "...,format=yuv420p,", ending in a
// comma); empty for an SDR source. `rgb`: it ends in BT.709 RGB ("format=gbrp,") instead, for a
// picture shown on screen (libswscale would read BT.709 Y'CbCr with BT.601's matrix).
QString toneMapFilter(const VideoColour& source, bool rgb = false);

// The libavfilter chain that converts an SDR picture shown as `source` into `target`'s matrix,
// range and primaries (zscale; RGB sources included; "...,format=yuv420p," ending in a comma, or
// "format=gbrp," with `rgb`): empty where a player shows both alike. Both are taken as shown().
QString sdrConversionFilter(const VideoColour& source, const VideoColour& target, bool rgb = false);

// The chain that shows a decoded picture of `colour` on an sRGB screen in BT.709 RGB ("...,format=
// gbrp,"): HDR tone-mapped, wide-gamut SDR (BT.2020) brought to BT.709 primaries; empty where
// libswscale's matrix alone shows it right.
QString displayFilter(const VideoColour& colour);

// libswscale's coefficient table (SWS_CS_*) and full-range flag for a picture shown as `colour`.
int swsColourspace(const VideoColour& colour);
bool isFullRange(const VideoColour& colour);

// An ffmpeg overlay graph ("[1:v]...[wm];[0:v][wm]overlay=...") for a picture of `colour`: for
// HDR the logo (an sRGB picture) is placed in that HDR at BT.2408's reference white (203 cd/m²)
// and the overlay kept at 10 bits (its default is 8-bit 4:2:0); any other graph unchanged.
QString overlayGraphInColour(QString graph, const VideoColour& colour);

// An ffmpeg argument list (ending with the output) whose encoder writes a piece to be joined with
// pieces copied from a source of `source`'s colour, so that the joined stream holds one colour:
// an HDR source as OutputColour::forSource writes it; an SDR one in its own range (full range as
// "yuvj420p") with exactly the tags it states, nothing converted.
QStringList sourceColourArguments(const QStringList& arguments, const VideoColour& source);

// The colour an HDR decoded picture states (transfer, primaries, matrix, range), for a tone map.
VideoColour frameColour(const AVFrame* frame);

// How one output is written from sources of these colours.
class OutputColour {
public:
    enum class Kind {
        sdr,        // every source SDR and untagged, read alike at the output's size: written as today
        sdrStated,  // every source SDR, but tagged, RGB, full range or read otherwise at the output's
                    // size: 8-bit, limited range, tagged with the colour it holds; pictures shown
                    // otherwise are converted to it
        hdr,        // every source the same HDR: 10-bit HEVC with its tags and metadata
        toneMapped  // sources of unlike colour: HDR tone-mapped to SDR BT.709, tagged bt709
    };

    OutputColour() = default;
    // `outputHeight`: the stored height of the pictures written (0: the first source's), which
    // decides how an untagged output is read.
    static OutputColour forSources(const std::vector<VideoColour>& sources, int outputHeight = 0);
    static OutputColour forSource(const VideoColour& source, int outputHeight = 0) {
        return forSources({source}, outputHeight);
    }

    Kind kind() const { return kind_; }
    bool isHdr() const { return kind_ == Kind::hdr; }
    // Any HDR source (kept as HDR or tone-mapped).
    bool hasHdr() const { return kind_ == Kind::hdr || kind_ == Kind::toneMapped; }
    bool changesSdr() const { return kind_ != Kind::sdr; }
    const VideoColour& target() const { return target_; }

    // The trace's words for the choice: "keep PQ bt2020 10-bit", "tone-map PQ bt2020 10-bit,
    // SDR untagged 8-bit to SDR bt709", "SDR as the sources", "SDR smpte170m 8-bit, SDR bt709 8-bit
    // to SDR bt709".
    QString choice() const { return choice_; }

    // The filter a source of `source`'s colour goes through first ("zscale=...,tonemap=...,"
    // or an SDR conversion, ending in a comma), empty when it is kept as it is.
    QString inputFilter(const VideoColour& source) const;
    // Whether a source of `source`'s colour is converted (its pixels change matrix, range,
    // primaries or transfer).
    bool converts(const VideoColour& source) const { return !inputFilter(source).isEmpty(); }
    // The pixel format the output is written in: "yuv420p10le" for HDR, else "yuv420p".
    QString pixelFormat() const;
    // The colour the pictures hold once converted (inputFilter) and as they are written, every
    // field filled (shown()): an untouched output's is what a player reads an untagged picture of
    // the output's height as. An in-process route that turns the pictures into RGB and back
    // does both with its matrix, so that no colour the pictures hold is clipped on the way.
    VideoColour held() const;

    // An ffmpeg argument list whose video encoder writes this colour: for HDR the encoder becomes
    // libx265 (tag hvc1, profile main10, pixel format yuv420p10le) with the colour tags and the
    // metadata in "-x265-params" (merged with one already given); for a tone-mapped or stated SDR
    // output its tags (replacing any given); an untouched SDR output's list comes back unchanged. `arguments` ends with the output.
    QStringList encoderArguments(const QStringList& arguments) const;

    // The same for an in-process encoder before it opens: pixel format, colour fields and, for
    // HDR through libx265, the metadata in its "x265-params" option (merged with `x265Params`).
    // Returns the x265 parameters to set (empty when unchanged).
    QString configure(AVCodecContext* context, const QString& x265Params) const;

private:
    static OutputColour forSdrSources(const std::vector<VideoColour>& sources, int outputHeight);

    Kind kind_ = Kind::sdr;
    VideoColour target_;
    int height_ = 0;  // the stored height of the pictures written (0: unknown)
    QString choice_ = QStringLiteral("SDR as the sources");
};

}  // namespace kivo
