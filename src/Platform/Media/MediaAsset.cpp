/*
 * Reads the facts of a media file (tracks, duration, start time, container name, chosen picture
 * stream) and answers questions about them. Nothing is opened when an asset is made: the first
 * accessor that needs a fact calls load, which goes through readKnownFile to readFile, and
 * readFile turns each libav stream into a MediaTrack. Results are kept at two levels, in the
 * asset's own State and in a process-wide store keyed by file state, so a second asset on an
 * unchanged file can skip the read. A failed read is remembered by the asset, a cancelled one is
 * not.
 */
#include "Platform/Media/MediaAsset.h"

#include "Platform/Media/LibavStreams.h"

#include "Platform/Media/LibavInput.h"

extern "C" {
#include <libavutil/display.h>
}

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo {

QString mediaTypeName(MediaType type) {
    switch (type) {
        case MediaType::video: return QStringLiteral("video");
        case MediaType::audio: return QStringLiteral("audio");
        case MediaType::subtitle: return QStringLiteral("subtitle");
        case MediaType::data: return QStringLiteral("data");
        case MediaType::other: break;
    }
    // Placed after the switch so that a value outside the listed ones still gets a name.
    return QStringLiteral("other");
}

// Reads from the highest byte down, so 0x61766331 gives "avc1". Each byte outside printable ASCII
// becomes a question mark, which keeps the text at four characters even for code 0.
QString fourCCString(FourCC code) {
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((code >> shift) & 0xff);
        text += (byte >= 0x20 && byte < 0x7f) ? QChar(byte) : QChar(u'?');
    }
    return text;
}

// mapRect gives the bounding box of the transformed picture, so 1920 x 1080 under a quarter turn
// comes out as 1080 x 1920. The pixel shape is left out here; shownSize includes it.
QSizeF MediaTrack::displaySize() const {
    const QRectF mapped = preferredTransform.mapRect(QRectF(QPointF(0, 0), naturalSize));
    return {std::abs(mapped.width()), std::abs(mapped.height())};
}

QSizeF MediaTrack::shownSize() const {
    // The pixel shape belongs to the axes of the stored picture, so it is applied before the
    // transform. Applied after a quarter turn, it would stretch the wrong side.
    const QSizeF shown = pixelAspect.shown(naturalSize);
    const QRectF mapped = preferredTransform.mapRect(QRectF(QPointF(0, 0), shown));
    return {std::abs(mapped.width()), std::abs(mapped.height())};
}

int MediaTrack::rotationDegrees() const {
    // With y pointing down, atan2(b, a) is the clockwise angle of the picture's x axis.
    const double degrees = std::atan2(preferredTransform.m12(), preferredTransform.m11()) * 180.0 / M_PI;
    // Rounds to the nearest quarter turn and brings the result into 0, 90, 180 or 270. An angle of
    // -90 rounds to -90, stays -90 after the remainder (C++ keeps the sign), and becomes 270.
    int quarter = static_cast<int>(std::lround(degrees / 90.0)) * 90;
    quarter %= 360;
    if (quarter < 0) quarter += 360;
    return quarter;
}

namespace {

// libavformat keeps codec tags with the first character in the lowest byte.
FourCC fromCodecTag(unsigned int tag) {
    // For avc1 the tag is 0x31637661; swapping the bytes gives 0x61766331, the order that
    // fourCCString and isPrintable read.
    return (static_cast<FourCC>(tag & 0xff) << 24) | (static_cast<FourCC>((tag >> 8) & 0xff) << 16) |
           (static_cast<FourCC>((tag >> 16) & 0xff) << 8) | static_cast<FourCC>((tag >> 24) & 0xff);
}

// Accepts the same byte range that fourCCString shows as it is, so a code that passes never prints
// with a substituted question mark.
bool isPrintable(FourCC code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = (code >> shift) & 0xff;
        if (byte < 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

// The codec's four-character code: the MP4 sample entry for the
// video codecs told apart by tag (avc1/avc3, hvc1/hev1), the usual audio format ids.
FourCC platformCodecCode(const AVCodecParameters* par) {
    const FourCC tag = par->codec_tag ? fromCodecTag(par->codec_tag) : 0;
    switch (par->codec_id) {
        // The tag is trusted only when it is one of the two sample entries named here. Any other
        // tag, or none, is reported as avc1; HEVC falls back to hvc1 in the same way.
        case AV_CODEC_ID_H264: return (tag == Codec::avc1 || tag == Codec::avc3) ? tag : Codec::avc1;
        case AV_CODEC_ID_HEVC: return (tag == Codec::hvc1 || tag == Codec::hev1) ? tag : Codec::hvc1;
        case AV_CODEC_ID_MPEG4: return Codec::mp4v;
        case AV_CODEC_ID_MPEG2VIDEO: return Codec::mp2v;
        case AV_CODEC_ID_MPEG1VIDEO: return fourCC("mp1v");
        case AV_CODEC_ID_AV1: return Codec::av01;
        case AV_CODEC_ID_VP9: return fourCC("vp09");
        case AV_CODEC_ID_MJPEG: return fourCC("jpeg");
        case AV_CODEC_ID_PNG: return fourCC("png ");
        case AV_CODEC_ID_H263: return fourCC("h263");
        case AV_CODEC_ID_AAC:
            if (par->profile == FF_PROFILE_AAC_HE) return fourCC("aach");
            if (par->profile == FF_PROFILE_AAC_HE_V2) return fourCC("aacp");
            // Any other profile, an unknown one included, is reported as plain AAC.
            return Codec::aac;
        case AV_CODEC_ID_ALAC: return Codec::alac;
        case AV_CODEC_ID_OPUS: return Codec::opus;
        case AV_CODEC_ID_MP3: return Codec::mp3;
        case AV_CODEC_ID_MP2: return fourCC(".mp2");
        case AV_CODEC_ID_AC3: return Codec::ac3;
        case AV_CODEC_ID_EAC3: return Codec::eac3;
        case AV_CODEC_ID_FLAC: return Codec::flac;
        case AV_CODEC_ID_AMR_NB: return fourCC("samr");
        default: break;
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        // libavcodec has a separate id for each PCM sample layout (pcm_s16le, pcm_f32le and so
        // on), so they are matched by name prefix instead of being listed. The lookup returns null
        // for an id it does not know.
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
        if (descriptor && std::string_view(descriptor->name).starts_with("pcm_")) return Codec::lpcm;
    }
    // A codec not listed above keeps the container's own tag if it is readable; 0 means that no
    // code is known.
    return (tag && isPrintable(tag)) ? tag : 0;
}

MediaType mediaTypeOf(const AVStream* stream) {
    // Must come before the switch: libav gives cover art the video codec type, and it would
    // otherwise count as a video track.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) return MediaType::other;  // cover art
    switch (stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: return MediaType::video;
        case AVMEDIA_TYPE_AUDIO: return MediaType::audio;
        case AVMEDIA_TYPE_SUBTITLE: return MediaType::subtitle;
        case AVMEDIA_TYPE_DATA: return MediaType::data;
        default: break;
    }
    return MediaType::other;
}

// A base of 1/n is kept exactly: 180000 in 1/90000 stays 180000/90000. Any other base is rescaled
// to microseconds, so 30 in 1001/30000 becomes 1001000/1000000. The caller must replace
// AV_NOPTS_VALUE first, as trackOf does.
MediaTime timeFromStream(std::int64_t value, AVRational base) {
    if (base.num == 1 && base.den > 0) return MediaTime(value, base.den);
    return MediaTime(av_rescale_q(value, base, AVRational{1, 1000000}), 1000000);
}

// Removes the rounding noise of sines and cosines, so a cosine of about 1e-17 becomes 0.
// Fractional matrix values are untouched, since the smallest 16.16 step, about 1.5e-5, is larger
// than the tolerance.
double snap(double v) {
    const double r = std::round(v);
    return std::abs(v - r) < 1e-6 ? r : v;
}

// Moves a transform so the picture's bounding box starts at the origin.
QTransform anchoredAtOrigin(const QTransform& linear, const QSizeF& size) {
    // The linear part must carry no translation, because the returned transform replaces it. For
    // 1920 x 1080 turned 90 degrees clockwise the box spans x from -1080 to 0, so the picture is
    // moved right by 1080 and down by 0.
    const QRectF box = linear.mapRect(QRectF(QPointF(0, 0), size));
    return QTransform(linear.m11(), linear.m12(), linear.m21(), linear.m22(), -box.left(), -box.top());
}

// A display matrix takes precedence, and the "rotate" tag is looked at only when there is none of
// full size. The identity is returned when neither gives a usable transform.
QTransform preferredTransformOf(const AVStream* stream, const QSizeF& size) {
    size_t sideDataSize = 0;
    const auto* matrix = reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sideDataSize));
    if (matrix && sideDataSize >= 9 * sizeof(int32_t)) {
        // The display matrix maps (x, y) to (a x + c y + tx, b x + d y + ty) like the track
        // header it comes from; a, b, c, d, tx, ty are 16.16 fixed point.
        const double a = snap(matrix[0] / 65536.0), b = snap(matrix[1] / 65536.0);
        const double c = snap(matrix[3] / 65536.0), d = snap(matrix[4] / 65536.0);
        const double tx = matrix[6] / 65536.0, ty = matrix[7] / 65536.0;
        // A zero determinant would flatten the picture to a line or a point and give it an empty
        // display size; such a matrix is replaced by the identity, without trying the tag.
        if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && (a * d - b * c) != 0) {
            return QTransform(a, b, c, d, tx, ty);
        }
        return {};
    }
    // Containers without a matrix may carry a clockwise "rotate" tag.
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
        bool ok = false;
        const double degrees = QString::fromUtf8(tag->value).toDouble(&ok);
        // Text that is not a number is ignored, and whole turns such as 0, 360 or -720 need no
        // transform.
        if (ok && std::isfinite(degrees) && std::fmod(degrees, 360.0) != 0) {
            QTransform rotation;
            rotation.rotate(degrees);  // clockwise with y down
            return anchoredAtOrigin(QTransform(snap(rotation.m11()), snap(rotation.m12()), snap(rotation.m21()),
                                               snap(rotation.m22()), 0, 0),
                                    size);
        }
    }
    return {};
}

// Bits per second: the rate the stream states, else one worked out from the index, else 0 when the
// index or the duration is missing.
float estimatedDataRateOf(const AVStream* stream) {
    if (stream->codecpar->bit_rate > 0) return static_cast<float>(stream->codecpar->bit_rate);
    // Sum the sample sizes the index knows over the stream's length.
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return 0;
    std::int64_t bytes = 0;
    for (int i = 0; i < entries; ++i) {
        if (const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i)) bytes += entry->size;
    }
    const double seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    // Bytes times eight over the length: 3,750,000 bytes in 10 seconds give 3,000,000 bits per
    // second.
    return seconds > 0 ? static_cast<float>(static_cast<double>(bytes) * 8.0 / seconds) : 0.f;
}

MediaTrack trackOf(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    MediaTrack track;
    track.streamIndex = stream->index;
    // A container id of 0 or less is replaced by the index plus one, so the track ID is always
    // positive; the first stream with id 0 gets 1.
    track.trackID = stream->id > 0 ? stream->id : stream->index + 1;
    track.mediaType = mediaTypeOf(stream);

    if (par->codec_id != AV_CODEC_ID_NONE) {
        FormatDescription description;
        description.mediaType = track.mediaType;
        description.mediaSubType = platformCodecCode(par);
        // The audio description is left unset unless both the rate and the channel count are
        // known, so a reader of it never meets a zero in either.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 && par->ch_layout.nb_channels > 0) {
            description.audioStreamDescription =
                AudioStreamDescription{description.mediaSubType, static_cast<double>(par->sample_rate),
                                       static_cast<std::int64_t>(par->ch_layout.nb_channels)};
        }
        track.formatDescriptions.push_back(description);
    }

    // Tests libav's codec type, not track.mediaType, so cover art gets a size and transform too
    // although its media type is other.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        track.naturalSize = QSizeF(std::max(par->width, 0), std::max(par->height, 0));
        track.preferredTransform = preferredTransformOf(stream, track.naturalSize);
        track.pixelAspect = libav::shownPixelShape(stream);
        AVRational rate = stream->avg_frame_rate;
        // The average rate is unknown for some streams; libav's base rate then stands in. With
        // neither, nominalFrameRate keeps its default.
        if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) track.nominalFrameRate = static_cast<float>(av_q2d(rate));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        track.audioSampleRate = std::max(par->sample_rate, 0);
        track.audioChannels = std::max(par->ch_layout.nb_channels, 0);
    }

    if (const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0)) {
        track.languageCode = QString::fromUtf8(language->value);
    }
    track.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;

    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    track.timeRange.start = timeFromStream(start, stream->time_base);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
        track.timeRange.duration = timeFromStream(stream->duration, stream->time_base);
    } else {
        // Marks an unknown length as distinct from a length of zero; the fallback in readFile
        // skips such tracks.
        track.timeRange.duration = MediaTime::invalid();
    }
    track.estimatedDataRate = estimatedDataRateOf(stream);
    return track;
}

// What readFile takes out of the open file, so that it can be used and kept after the InputFile is
// gone.
struct Loaded {
    std::vector<MediaTrack> tracks;
    MediaTime duration = MediaTime::invalid();
    MediaTime startTime = MediaTime::zero();
    QString formatName;
    PictureStream picture;  // the file's picture (libav::pictureStreamOf)
};

Loaded readFile(const QString& path) {
    libav::InputFile input = libav::InputFile::open(path);
    AVFormatContext* context = input.get();
    Loaded loaded;
    loaded.formatName = QString::fromUtf8(context->iformat ? context->iformat->name : "");
    // Every stream becomes a track, in stream order, cover art and data included.
    for (unsigned i = 0; i < context->nb_streams; ++i) loaded.tracks.push_back(trackOf(context->streams[i]));
    loaded.picture = libav::pictureStreamOf(context);

    if (context->start_time != AV_NOPTS_VALUE) {
        // A movie's timeline starts at zero even if its first timestamp is later, so the
        // container's start time is used only when the presentation origin is not zero.
        loaded.startTime = libav::presentationOrigin(context) == 0 ? MediaTime::zero()
                                                                    : MediaTime(context->start_time, AV_TIME_BASE);
    }
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0) {
        // The picture's and sound's end: a subtitle that outlasts them does not lengthen the file.
        const double end = libav::mediaEnd(context);
        // The measured end can only shorten the stated duration. With 12 s stated and picture and
        // sound ending at 10 s, the result is 10,000,000 microseconds; otherwise the container's
        // integer is kept without a trip through floating point.
        loaded.duration = end * AV_TIME_BASE < static_cast<double>(context->duration)
                              ? MediaTime(static_cast<std::int64_t>(std::llround(end * AV_TIME_BASE)), AV_TIME_BASE)
                              : MediaTime(context->duration, AV_TIME_BASE);
    } else {
        // Without a container duration, the latest end among tracks that state a length is used.
        // If none does, the duration stays invalid.
        for (const MediaTrack& track : loaded.tracks) {
            if (!track.timeRange.duration.isNumeric()) continue;
            const MediaTime end = track.timeRange.end();
            if (!loaded.duration.isValid() || end > loaded.duration) loaded.duration = end;
        }
    }
    return loaded;
}

// The facts of the files loaded last, kept for later loads of the same files while they stay as
// they were: an engine's run loads its source several times (planning, decoding, checks), and
// each load opens the file and decodes its first pictures.
libav::KnownFiles<Loaded>& loadedFiles() {
    // Made on first use and shared by all assets. The mutex in State guards a single asset, so
    // loads of different assets can get here at the same time.
    static libav::KnownFiles<Loaded> files(16);
    return files;
}

// readFile, or what it gave for the file in the same state before. A file that changed while it
// was read (a recording still being written) is not kept. A cancelled task's load is refused as
// its read would be, whether or not the file is known.
Loaded readKnownFile(const QString& path) {
    Task::checkCancellation();
    const std::optional<libav::FileState> before = libav::FileState::of(path);
    if (before) {
        if (std::optional<Loaded> known = loadedFiles().find(*before)) return std::move(*known);
    }
    Loaded loaded = readFile(path);
    // The test of the first state is needed: if the state could not be had either time, two empty
    // optionals would compare equal and an empty one would be dereferenced.
    if (before && libav::FileState::of(path) == before) loadedFiles().keep(*before, loaded);
    return loaded;
}

}  // namespace

// The mutex guards loaded, failure and data, while path is set once in the constructor. After a
// successful load the data is not written again, which lets the accessors read it without the
// lock.
struct MediaAsset::State {
    QString path;
    std::mutex mutex;
    bool loaded = false;
    std::exception_ptr failure;
    Loaded data;
};

MediaAsset::MediaAsset(const QString& path) : state_(std::make_shared<State>()) { state_->path = path; }

const QString& MediaAsset::path() const {
    // Gives an asset without state something that outlives the call to refer to; load throws for
    // such an asset instead.
    static const QString empty;
    return state_ ? state_->path : empty;
}

void MediaAsset::load() const {
    if (!state_) throw PlatformError(PlatformErrorCode::noMediaFile, QStringLiteral("No media file was given."));
    // Held through the whole read, so a second thread asking at the same time waits and then finds
    // the result instead of opening the file again.
    std::lock_guard lock(state_->mutex);
    if (state_->loaded) return;
    // A failure is final for this asset: later calls throw the same exception without touching the
    // file, even if the file has since become readable.
    if (state_->failure) std::rethrow_exception(state_->failure);
    try {
        state_->data = readKnownFile(state_->path);
        // Set only after the data has been assigned, so a read that throws leaves the asset
        // unloaded.
        state_->loaded = true;
    } catch (const CancellationError&) {
        throw;  // not remembered: a later question reads again
    } catch (...) {
        state_->failure = std::current_exception();
        throw;
    }
}

// The reference points into the shared state and is valid only as long as that state lives.
const std::vector<MediaTrack>& MediaAsset::tracks() const {
    load();
    return state_->data.tracks;
}

MediaTime MediaAsset::duration() const {
    load();
    return state_->data.duration;
}

// Seconds from the presentation start to the track's first timestamp. A transport stream starting
// at 1.4 s whose sound also starts at 1.4 s gives 0; a movie whose sound starts at 0.5 s gives
// 0.5, as its origin is zero. A missing track gives 0 as well.
double MediaAsset::presentedStart(MediaType type) const {
    const std::optional<MediaTrack> track = firstTrack(type);
    if (!track || !track->timeRange.start.isNumeric()) return 0;
    const MediaTime origin = startTime();
    return track->timeRange.start.seconds() - (origin.isNumeric() ? origin.seconds() : 0.0);
}

PictureStream MediaAsset::pictureStream() const {
    load();
    return state_->data.picture;
}

MediaTime MediaAsset::startTime() const {
    load();
    return state_->data.startTime;
}

QString MediaAsset::formatName() const {
    load();
    return state_->data.formatName;
}

std::optional<MediaTrack> MediaAsset::firstTrack(MediaType type) const {
    // Calling tracks first also loads the asset, which the direct read of data.picture below
    // relies on.
    const std::vector<MediaTrack>& all = tracks();
    // Video means the chosen picture stream, which need not be the first video track. If no track
    // has its index, there is none.
    if (type == MediaType::video) {
        for (const MediaTrack& track : all) {
            if (track.streamIndex == state_->data.picture.index) return track;
        }
        return std::nullopt;
    }
    // Other types go by stream order alone; the default flag is not considered.
    for (const MediaTrack& track : all) {
        if (track.mediaType == type) return track;
    }
    return std::nullopt;
}

}  // namespace kivo
