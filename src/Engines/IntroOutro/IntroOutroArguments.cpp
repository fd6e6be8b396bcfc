/*
 * Builds the ffmpeg argument lists that draw a logo over the start and end of a video, and judges
 * which ffmpeg route a source can take. One plan encodes the two ends, stream-copies the middle
 * and joins the pieces; the other encodes the whole file. Both draw through overlayFilter, whose
 * [vout] label encodeTail maps, while videoCodecConfig picks the encoder and tag. The builders
 * keep no state and run nothing, and they put the output path last because ffmpeg applies options
 * to the file named after them.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/Numbers.h"

#include <algorithm>
#include <cmath>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

QString seconds(double value) { return Numbers::fixed(value, 3); }

QString lowerName(const std::optional<QString>& name) { return name ? name->toLower() : QString(); }

bool isH264OrHevc(const QString& codec) {
    return codec == QLatin1String("hevc") || codec == QLatin1String("h264") || codec == QLatin1String("avc1");
}

bool isConcatSafeContainer(const QString& container) {
    return container == QLatin1String("mp4") || container == QLatin1String("mov");
}

// Half away from zero, as a whole number.
long long whole(double value) { return std::llround(value); }

// The height the whole-file encode writes: the displayed frame's, an odd side one short.
int writtenHeight(const IntroOutroSourceInfo& source) {
    // Rounded first, then made even: 1081 gives 1080. The crop in overlayFilter uses the same
    // arithmetic, so the colour chosen for this height fits the frame that is written.
    const long long height = whole(displaySize(source).height());
    return static_cast<int>(height - height % 2);
}

// The encode options from the video codec to the progress pipe. A segment piece repeats its
// encoder's parameter sets in front of every key frame ("dump_extra"): a joined file keeps only
// its first piece's sample description, so each piece must carry its own.
QStringList encodeTail(const VideoCodecConfig& videoCodec, bool piece) {
    // The caller appends audioPart and then the output path to this list. "-allow_sw" lets
    // VideoToolbox use a software encoder where no hardware one is available.
    QStringList tail{QStringLiteral("-map"),    QStringLiteral("[vout]"), QStringLiteral("-pix_fmt"),
                     QStringLiteral("yuv420p"), QStringLiteral("-c:v"),   videoCodec.encoder,
                     QStringLiteral("-tag:v"),  videoCodec.tag};
    if (piece) tail << QStringLiteral("-bsf:v") << QStringLiteral("dump_extra");
    tail << QStringLiteral("-allow_sw") << QStringLiteral("1") << QStringLiteral("-realtime") << QStringLiteral("1")
         << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-progress")
         << QStringLiteral("pipe:1");
    return tail;
}

QStringList audioPart(const IntroOutroSourceInfo& source) {
    if (!source.hasAudio) return {QStringLiteral("-an")};
    QStringList part{QStringLiteral("-map"), QStringLiteral("0:a?")};
    // Copied when every sound track is AAC (an MP4 cannot hold PCM, among others).
    if (lowerName(source.audioCodecName) == QLatin1String("aac") && !source.nonAacAudioCodecName) {
        part << QStringLiteral("-c:a") << QStringLiteral("copy");
    } else {
        // One track in another codec sends all of them through the AAC encoder, since "-c:a"
        // covers every mapped sound stream. The layout arguments, filled in by processOnce, apply
        // to encoded sound and so stay out of the copy branch.
        part << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k")
             << source.soundLayoutArguments;
    }
    return part;
}

}  // namespace

// The first test that fails supplies the reason ffmpegRoute logs. Being eligible is not enough:
// ffmpegRoute also wants a source longer than segmentThreshold, and it turns to the full encode if
// the segment route throws anything but a cancellation.
SegmentEligibility segmentEligibility(const IntroOutroSourceInfo& source, bool quickMode) {
    const QString codec = lowerName(source.videoCodecName);
    const QString container = source.extensionLowercased.value_or(QString());
    const auto orDash = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };

    if (quickMode) {
        if (!isH264OrHevc(codec)) return {false, QStringLiteral("quick mode still needs H.264/HEVC video")};
        if (!isConcatSafeContainer(container)) return {false, QStringLiteral("quick mode still needs .mp4 or .mov for concat")};
        // Rotation and sound are not looked at here and the frame rate has no upper limit: an
        // H.264 .mp4 at 120 fps passes in quick mode but is refused by the full checks.
        if (source.fps > 0) return {true, QStringLiteral("quick mode: relaxed concat-safe checks")};
        return {false, QStringLiteral("quick mode needs a valid fps probe")};
    }
    if (!isH264OrHevc(codec)) return {false, QStringLiteral("source codec ") + orDash(codec) + QStringLiteral(" is not H.264/HEVC")};
    if (!isConcatSafeContainer(container)) {
        return {false, QStringLiteral("container .") + orDash(container) + QStringLiteral(" is not concat-safe")};
    }
    // fmod drops whole turns, so 0, 360 and -360 pass while 90 and -180 are refused.
    if (std::fmod(std::abs(source.rotation.value_or(0)), 360.0) >= 0.1) {
        return {false, QStringLiteral("rotation metadata requires full encode")};
    }
    if (source.hasAudio) {
        const QString audio = orDash(lowerName(source.audioCodecName));
        if (audio != QLatin1String("aac")) return {false, QStringLiteral("audio codec ") + audio + QStringLiteral(" is not AAC")};
        // The named codec can be AAC while another track is not. The encoded ends would then carry
        // AAC beside a copied middle in the other codec, which cannot be joined as one track.
        if (source.nonAacAudioCodecName) {
            return {false, QStringLiteral("audio codec ") + *source.nonAacAudioCodecName + QStringLiteral(" is not AAC")};
        }
    }
    if (source.fps > 0 && source.fps <= 60.5) return {true, QStringLiteral("HEVC + AAC/none + clean rotation")};
    return {false, QStringLiteral("fps ") + Numbers::fixed(source.fps, 3) + QStringLiteral(" is outside safe fast-path range")};
}

VideoCodecConfig videoCodecConfig(const IntroOutroSourceInfo& source) {
    const QString codec = lowerName(source.videoCodecName);
    if (codec == QLatin1String("h264") || codec == QLatin1String("avc1")) {
        return {QStringLiteral("h264_videotoolbox"), QStringLiteral("avc1")};
    }
    // Whatever is not H.264 becomes HEVC, an unknown codec included. H.264 and HEVC sources keep
    // their own family, which the encoded ends need in order to join a copied middle.
    return {QStringLiteral("hevc_videotoolbox"), QStringLiteral("hvc1")};
}

// How long the logo shows at each end: the setting, but no more than half the source, with one
// second as the floor of both. A 6 s source with a setting of 5 gives min(3, 5) = 3; a 1 s source
// gives 1, so its two ends overlap.
double edgeLength(double sourceDuration, double settingsDuration) {
    return std::min(std::max(sourceDuration * 0.5, 1.0), std::max(settingsDuration, 1.0));
}

// Two ends and two seconds more, so that there is a middle worth copying, and at least 12 s. A
// setting of 3 gives max(8, 12) = 12, a setting of 8 gives 18.
double segmentThreshold(double settingsDuration) { return std::max(std::max(settingsDuration, 1.0) * 2 + 2, 12.0); }

// Expects the video as ffmpeg's input 0 and the logo as input 1. Without `enable` the logo stays
// on for the whole output, which is what an encoded end needs.
QString overlayFilter(const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                      const std::optional<QString>& enable, const QString& conversion) {
    // Sized and placed on the frame as displayed (ffmpeg turns a quarter-turned source upright
    // before the overlay), as the native route does. On pixels that are not square, sizes are
    // worked out on the shown frame and the widths stored narrower (or wider) by their shape.
    const QSizeF shown = displaySize(source);
    const PixelShape pixels = displayPixelAspect(source);
    const double shownWidth = shown.width() * pixels.ratio();
    long long logoWidth = whole(shownWidth * widthRatio(settings.size));
    // The floor is applied to the shown width, before storedWidth. prepareResizedLogo has the same
    // floor, so the prepared file and this filter agree on the logo's size.
    if (logoWidth <= 23) logoWidth = 24;
    logoWidth = storedWidth(logoWidth, pixels);
    const double alpha = std::max(std::min(settings.opacity, 1.0), 0.05);
    long long margin = whole(shownWidth * settings.marginPercent / 100.0);
    if (margin <= 6) margin = 6;
    const QString m = QString::number(margin);
    // Pixel shape changes widths alone. At a ratio of 4/3 a stored width of 1440 shows as 1920; a
    // 5 percent margin is 96, so mx is 96 / (4/3) = 72 while m stays 96.
    const QString mx = QString::number(storedWidth(margin, pixels));

    QString x;
    QString y;
    switch (settings.position) {
    case IntroOutroLogoPosition::topLeft: x = mx; y = m; break;
    case IntroOutroLogoPosition::topRight: x = QStringLiteral("main_w-overlay_w-") + mx; y = m; break;
    case IntroOutroLogoPosition::bottomLeft: x = mx; y = QStringLiteral("main_h-overlay_h-") + m; break;
    case IntroOutroLogoPosition::bottomRight:
        x = QStringLiteral("main_w-overlay_w-") + mx;
        y = QStringLiteral("main_h-overlay_h-") + m;
        break;
    case IntroOutroLogoPosition::center:
        x = QStringLiteral("(main_w-overlay_w)/2");
        y = QStringLiteral("(main_h-overlay_h)/2");
        break;
    }
    QString picture = source.picture.firstVideo ? QStringLiteral("0:v") : source.picture.specifier(0);
    QString converted;
    if (!conversion.isEmpty()) {
        // The last character of `conversion` is cut off, so it must end in a one-character
        // separator. The converted picture gets the label [src], which the overlay then reads in
        // place of the input stream.
        converted = u'[' + picture + u']' + conversion.chopped(1) + QStringLiteral("[src];");
        picture = QStringLiteral("src");
    }
    // "format=rgba" gives the logo an alpha channel for "aa" to scale. The height of -1 follows
    // the prepared file's own proportions, which prepareResizedLogo has already adjusted to the
    // pixel shape.
    QString graph = converted + QStringLiteral("[1:v]format=rgba,scale=") + QString::number(logoWidth) +
                    QStringLiteral(":-1,colorchannelmixer=aa=") + Numbers::fixed(alpha, 3) +
                    QStringLiteral("[wm];[") + picture + QStringLiteral("][wm]overlay=x=") + x +
                    QStringLiteral(":y=") + y;
    // The quotes keep the commas inside between(...) from being read as separators between
    // filters.
    if (enable) graph += QStringLiteral(":enable='") + *enable + u'\'';
    // The encoders need even sizes: an odd side loses its last column or row, as on every route.
    const long long frameWidth = whole(shown.width());
    const long long frameHeight = whole(shown.height());
    // 853x480 becomes crop=852:480:0:0. A side under two pixels is left alone, as cropping it
    // would leave nothing.
    if ((frameWidth % 2 != 0 || frameHeight % 2 != 0) && frameWidth >= 2 && frameHeight >= 2) {
        graph += QStringLiteral(",crop=") + QString::number(frameWidth - frameWidth % 2) + u':' +
                 QString::number(frameHeight - frameHeight % 2) + QStringLiteral(":0:0");
    }
    return overlayGraphInColour(graph + QStringLiteral("[vout]"), source.colour);
}

QStringList buildEncodedSegmentArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                                         const IntroOutroSourceInfo& source, double start, double duration,
                                         const IntroOutroOverlaySettings& settings, const VideoCodecConfig& videoCodec) {
    // "-ss" and "-t" stand before the first "-i", so they seek and limit the video alone, not the
    // logo. The filter gets no `enable`: this piece is cut to the stretch that shows the logo.
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-y"), QStringLiteral("-ss"), seconds(start),
                          QStringLiteral("-t"), seconds(duration), QStringLiteral("-i"), input, QStringLiteral("-i"),
                          logoURL, QStringLiteral("-filter_complex"), overlayFilter(source, settings, std::nullopt)};
    arguments << encodeTail(videoCodec, true) << audioPart(source) << outputURL;
    return arguments;
}

QStringList buildMiddleCopyArguments(const QString& input, const QString& outputURL, double start, double duration,
                                     const VideoCodecConfig& videoCodec, const PictureStream& picture) {
    // The copied stream keeps the source's parameter sets in band, so it decodes with them after
    // the encoded intro (whose parameter sets head the joined file).
    const QString inBand = videoCodec.tag == QLatin1String("avc1") ? QStringLiteral("h264_mp4toannexb")
                                                                   : QStringLiteral("hevc_mp4toannexb");
    // Beside a cover track only the picture and the sound go in: the encoded ends carry no cover.
    const QStringList streams = picture.alone ? QStringList{QStringLiteral("-map"), QStringLiteral("0")}
                                              : QStringList{QStringLiteral("-map"), picture.specifier(0),
                                                            QStringLiteral("-map"), QStringLiteral("0:a?")};
    return QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-y"), QStringLiteral("-ss"), seconds(start),
                       QStringLiteral("-t"), seconds(duration), QStringLiteral("-i"), input} +
           streams +
           QStringList{QStringLiteral("-c"),         QStringLiteral("copy"),     QStringLiteral("-bsf:v"),
                       inBand,                       QStringLiteral("-copyinkf"), QStringLiteral("-avoid_negative_ts"),
                       QStringLiteral("make_zero"),  QStringLiteral("-progress"), QStringLiteral("pipe:1"),
                       outputURL};
}

QStringList buildConcatArguments(const QString& listURL, const QString& outputURL, const VideoCodecConfig& videoCodec,
                                 int soundTracks, int defaultSoundTrack) {
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-y"),    QStringLiteral("-f"),
                          QStringLiteral("concat"),       QStringLiteral("-safe"), QStringLiteral("0"),
                          QStringLiteral("-i"),           listURL};
    // Left to itself ffmpeg picks a single sound stream, so further tracks need the explicit map.
    if (soundTracks > 1) arguments << QStringLiteral("-map") << QStringLiteral("0");
    // Each track's flag is written out, so exactly one is the default: with two tracks and index
    // 1, track 0 gets "0" and track 1 "default". An index out of range sets no flags.
    if (soundTracks > 1 && defaultSoundTrack >= 0 && defaultSoundTrack < soundTracks) {
        for (int track = 0; track < soundTracks; ++track) {
            arguments << QStringLiteral("-disposition:a:%1").arg(track)
                      << (track == defaultSoundTrack ? QStringLiteral("default") : QStringLiteral("0"));
        }
    }
    arguments << QStringLiteral("-c") << QStringLiteral("copy") << QStringLiteral("-movflags") << QStringLiteral("+faststart")
              << QStringLiteral("-tag:v") << videoCodec.tag << QStringLiteral("-progress") << QStringLiteral("pipe:1")
              << outputURL;
    return arguments;
}

QStringList buildFullEncodeArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                                     const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings) {
    const double total = source.duration;
    const double edge = edgeLength(total, settings.duration);
    // The sum acts as an "or", since any value but zero enables the overlay. With 20 s of source
    // and a setting of 3 it reads between(t,0,3.000)+between(t,17.000,20.000). Overlapping ends in
    // a very short source add up to 2, which still enables it.
    const QString enable = QStringLiteral("between(t,0,") + seconds(edge) + QStringLiteral(")+between(t,") +
                           seconds(std::max(total - edge, 0.0)) + u',' + seconds(total) + u')';
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-y"), QStringLiteral("-i"), input,
                          QStringLiteral("-i"), logoURL, QStringLiteral("-filter_complex"),
                          overlayFilter(source, settings, enable,
                                        fullEncodeColour(source).inputFilter(pictureColour(source)))};
    arguments << encodeTail(videoCodecConfig(source), false) << audioPart(source) << outputURL;
    return arguments;
}

VideoColour pictureColour(const IntroOutroSourceInfo& source) {
    return source.colour.orAtHeight(writtenHeight(source));
}

// Asked for twice in one full encode, for the input filter in buildFullEncodeArguments and for the
// encoder options in runFullEncode. Both must get the same answer, or the pixels and their colour
// tags would disagree.
OutputColour fullEncodeColour(const IntroOutroSourceInfo& source) {
    return OutputColour::forSource(pictureColour(source), writtenHeight(source));
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
