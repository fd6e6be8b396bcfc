/*
 * Runs ffprobe, turns its JSON report into typed streams and format, and condenses those into the
 * figures of ProbeSummary. Data moves one way: runProbe yields bytes, ProbeResult::decode checks
 * and copies them, and the ProbeSummary constructor picks one picture and one sound stream and
 * converts their texts to numbers. Helpers that throw ProbeDecodingError reject the document
 * during decoding, while later conversions turn unreadable text into an empty optional. The
 * functions keep no state between calls apart from one cached C locale. Stream pointers passed
 * between the helpers point into the ProbeResult, which has to outlive them.
 */
#include "Platform/Tools/ProbeSummary.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/PictureChoice.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <locale.h>

namespace kivo {

// The "error" log level keeps the banner off standard error, so what remains there is what
// probeFailureReason reads.
ChildProcess::Output runProbe(const QString& ffprobePath, const QString& input) {
    return ChildProcess::run(ffprobePath, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"),
                                           QStringLiteral("json"), QStringLiteral("-show_streams"),
                                           QStringLiteral("-show_format"), input});
}

QString probeFailureReason(const QString& input, const ChildProcess::Output& output) {
    // The two-element list mimics an ffmpeg command line, so errorLine recognises the input as a
    // file of the run and shortens its path to the name.
    const QString said = StreamingFFmpegProcess::errorLine(QString::fromUtf8(output.standardError).split(QLatin1Char('\n')),
                                                           {QStringLiteral("-i"), input});
    return said.isEmpty() ? QString() : unreadableReason(input, said);
}

// The base class is built first and gets a copy of the text; moving it into the member afterwards
// is what keeps that copy from being empty.
ProbeDecodingError::ProbeDecodingError(QString detail)
    : PlatformError(PlatformErrorCode::malformedProbe,
                    QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."), detail),
      detail_(std::move(detail)) {}

namespace {

// The value of `key`: none when absent or null, else the text; another type fails.
std::optional<QString> textField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) throw ProbeDecodingError(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
    return value.toString();
}

// A JSON number that is a whole value within the 64-bit range.
std::optional<std::int64_t> integerField(const QJsonObject& object, const char* key) {
    // A missing key reads as undefined, which Qt keeps apart from a JSON null; both mean "no
    // value" here, while a quoted "1920" is an error.
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isDouble()) throw ProbeDecodingError(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key)));
    const double number = value.toDouble();
    // The bounds are -2^63, which fits, and 2^63, which is the first double that does not, hence
    // "<" on one side and ">=" on the other. A width of 1920.5 fails the trunc test.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
        throw ProbeDecodingError(QStringLiteral("\"%1\" is not a whole number in range").arg(QLatin1String(key)));
    }
    // Reads the number again as an integer, because a double holds whole values exactly just up to
    // 2^53: 9007199254740993 would come back as 9007199254740992. The cast value is merely the
    // fallback.
    return value.toInteger(static_cast<qint64>(number));
}

// An empty "tags" object gives an empty map, not none. One tag with a value that is not text fails
// the whole document.
std::optional<QMap<QString, QString>> tagsField(const QJsonObject& object) {
    const QJsonValue value = object.value(QLatin1String("tags"));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isObject()) throw ProbeDecodingError(QStringLiteral("\"tags\" is not an object"));
    QMap<QString, QString> tags;
    const QJsonObject tagObject = value.toObject();
    for (auto it = tagObject.begin(); it != tagObject.end(); ++it) {
        if (!it.value().isString()) throw ProbeDecodingError(QStringLiteral("tag \"%1\" is not a string").arg(it.key()));
        tags.insert(it.key(), it.value().toString());
    }
    return tags;
}

// Returns the first usable angle in list order. Unlike the readers above it skips what it cannot
// use, so odd side data cannot make a file unreadable.
std::optional<double> displayMatrixRotationField(const QJsonObject& object) {
    const QJsonValue list = object.value(QLatin1String("side_data_list"));
    if (!list.isArray()) return std::nullopt;
    for (const QJsonValue& entry : list.toArray()) {
        if (!entry.isObject()) continue;
        const QJsonObject sideData = entry.toObject();
        const QJsonValue type = sideData.value(QLatin1String("side_data_type"));
        // An entry without a textual type is still examined for a rotation; a different named type
        // rules it out.
        if (type.isString() && type.toString() != QLatin1String("Display Matrix")) continue;
        const QJsonValue rotation = sideData.value(QLatin1String("rotation"));
        if (rotation.isDouble() && std::isfinite(rotation.toDouble())) return rotation.toDouble();
        if (rotation.isString()) {
            // The finite check matters for texts too, since strtod accepts "inf" and "nan" as
            // numbers.
            if (const auto parsed = ProbeSummary::number(rotation.toString()); parsed && std::isfinite(*parsed)) return parsed;
        }
    }
    return std::nullopt;
}

// A flag of "disposition", leniently: none when absent or of another shape.
std::optional<bool> dispositionFlag(const QJsonObject& object, const char* key) {
    const QJsonValue disposition = object.value(QLatin1String("disposition"));
    if (!disposition.isObject()) return std::nullopt;
    const QJsonValue flag = disposition.toObject().value(QLatin1String(key));
    // The flag is expected as a number, so a JSON true or a quoted "1" counts as no flag.
    if (!flag.isDouble()) return std::nullopt;
    return flag.toDouble() != 0;
}

// "nb_frames" (ffprobe writes it as text), leniently: none unless a whole number.
std::optional<std::int64_t> frameCountField(const QJsonObject& object) {
    const QJsonValue value = object.value(QLatin1String("nb_frames"));
    if (value.isString()) return ProbeSummary::integer(value.toString());
    // Below 9e15 a double still holds each whole number exactly (the limit is 2^53, about
    // 9.007e15), so the cast loses nothing. The same test turns away infinities, which pass the
    // trunc comparison.
    if (value.isDouble() && std::trunc(value.toDouble()) == value.toDouble() && std::abs(value.toDouble()) < 9e15) {
        return static_cast<std::int64_t>(value.toDouble());
    }
    return std::nullopt;
}

// Mixes two policies: textField, integerField and tagsField throw on a wrong type and so abort the
// whole decode, while the rotation matrix, disposition and frame count readers fall back to none.
ProbeStream decodeStream(const QJsonObject& object) {
    ProbeStream stream;
    stream.codecType = textField(object, "codec_type");
    stream.codecName = textField(object, "codec_name");
    stream.width = integerField(object, "width");
    stream.height = integerField(object, "height");
    stream.bitRate = textField(object, "bit_rate");
    stream.avgFrameRate = textField(object, "avg_frame_rate");
    stream.rFrameRate = textField(object, "r_frame_rate");
    stream.startTime = textField(object, "start_time");
    stream.pixFmt = textField(object, "pix_fmt");
    stream.colorRange = textField(object, "color_range");
    stream.colorSpace = textField(object, "color_space");
    stream.channels = integerField(object, "channels");
    stream.sampleRate = textField(object, "sample_rate");
    stream.tags = tagsField(object);
    stream.rotation = textField(object, "rotation");
    stream.displayMatrixRotation = displayMatrixRotationField(object);
    stream.duration = textField(object, "duration");
    stream.sampleAspectRatio = textField(object, "sample_aspect_ratio");
    stream.isDefault = dispositionFlag(object, "default");
    stream.attachedPicture = dispositionFlag(object, "attached_pic");
    stream.frameCount = frameCountField(object);
    return stream;
}

// Unknown flags become false, but an unknown frame count stays empty so that the selection rule
// can tell it from a real count.
PictureCandidate candidateOf(const ProbeStream& stream) {
    PictureCandidate candidate;
    candidate.video = stream.codecType && *stream.codecType == QLatin1String("video");
    candidate.attachedPicture = stream.attachedPicture.value_or(false);
    candidate.isDefault = stream.isDefault.value_or(false);
    candidate.frameCount = stream.frameCount;
    return candidate;
}

// The file's picture for "video", the first stream of the type for any other.
const ProbeStream* firstStream(const ProbeResult& result, const char* type) {
    // The string_view makes this a comparison of characters; "==" on two const char* would compare
    // addresses. The picture goes through pictureStream so that a cover listed first is not taken
    // for it.
    if (std::string_view(type) == "video") return pictureStream(result);
    for (const ProbeStream& stream : result.streams) {
        if (stream.codecType && *stream.codecType == QLatin1String(type)) return &stream;
    }
    return nullptr;
}

std::optional<double> numberOf(const std::optional<QString>& text) {
    return text ? ProbeSummary::number(*text) : std::nullopt;
}

// Where a stream ends, in seconds of the file's timeline: its start and duration, else its
// Matroska DURATION tag (the end its muxer wrote).
std::optional<double> streamEnd(const ProbeStream* stream, double fileStart) {
    // The result is relative to the file's start, so it can be compared with the format's
    // duration.
    if (!stream) return std::nullopt;
    if (const auto length = numberOf(stream->duration); length && *length > 0) {
        // With a start of 1.5, a length of 10 and a file start of 1.5 the stream ends at 10. A
        // missing start is taken as the file's own, so the two cancel out and the length remains.
        return numberOf(stream->startTime).value_or(fileStart) + *length - fileStart;
    }
    if (stream->tags) {
        if (const auto tag = stream->tags->constFind(QStringLiteral("DURATION")); tag != stream->tags->cend()) {
            // The tag already holds an end, so no stream start is added. With a tag of 30 seconds
            // and a file start of 0.5 the result is 29.5; a negative file start is ignored here.
            if (const auto end = Numbers::parseClockTime(*tag); end && *end > 0) return *end - std::max(fileStart, 0.0);
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns none when the format gives no readable duration, even if the streams have lengths of
// their own.
std::optional<double> ProbeSummary::mediaDuration(const ProbeResult& result) {
    const std::optional<double> whole = result.format ? numberOf(result.format->duration) : std::nullopt;
    if (!whole) return whole;
    bool otherTracks = false;
    for (const ProbeStream& stream : result.streams) {
        // A stream without a codec type does not count as another track. Without such tracks the
        // format's duration is taken as it is and no stream is measured.
        otherTracks = otherTracks || (stream.codecType && *stream.codecType != QLatin1String("video") &&
                                      *stream.codecType != QLatin1String("audio"));
    }
    if (!otherTracks) return whole;
    const double fileStart = result.format ? numberOf(result.format->startTime).value_or(0) : 0;
    std::optional<double> end;
    for (const char* type : {"video", "audio"}) {
        const ProbeStream* stream = firstStream(result, type);
        if (!stream) continue;
        const auto streamEnds = streamEnd(stream, fileStart);
        if (!streamEnds) return whole;  // a stream of unknown length may run to the file's end
        // Keeps the later of the two ends: picture 90 and sound 91.5 in a file of 120 seconds give
        // 91.5.
        end = std::max(end.value_or(0), *streamEnds);
    }
    // The streams' end may shorten the file's duration but not lengthen it. When there is neither
    // picture nor sound, `end` is still empty and the whole duration stands.
    return end && *end > 0 && *end < *whole ? end : whole;
}

// Repeats mediaDuration's test for other tracks and its choice of streams. Change both together,
// or this answer stops matching the reason mediaDuration fell back.
bool ProbeSummary::mediaEndUnknown(const ProbeResult& result) {
    bool otherTracks = false;
    for (const ProbeStream& stream : result.streams) {
        otherTracks = otherTracks || (stream.codecType && *stream.codecType != QLatin1String("video") &&
                                      *stream.codecType != QLatin1String("audio"));
    }
    if (!otherTracks) return false;
    const double fileStart = result.format ? numberOf(result.format->startTime).value_or(0) : 0;
    for (const char* type : {"video", "audio"}) {
        const ProbeStream* stream = firstStream(result, type);
        if (stream && !streamEnd(stream, fileStart)) return true;
    }
    return false;
}

ProbeResult ProbeResult::decode(const QByteArray& json) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) throw ProbeDecodingError(parseError.errorString());
    if (!document.isObject()) throw ProbeDecodingError(QStringLiteral("the document is not an object"));
    const QJsonObject root = document.object();

    const QJsonValue streams = root.value(QLatin1String("streams"));
    // A missing list is an error, but an empty one passes and gives a result without streams.
    if (!streams.isArray()) throw ProbeDecodingError(QStringLiteral("\"streams\" is missing or not a list"));
    ProbeResult result;
    for (const QJsonValue& element : streams.toArray()) {
        if (!element.isObject()) throw ProbeDecodingError(QStringLiteral("a stream is not an object"));
        // Streams are appended in report order and none is skipped, so a position in the vector
        // equals the position in ffprobe's list.
        result.streams.push_back(decodeStream(element.toObject()));
    }

    const QJsonValue format = root.value(QLatin1String("format"));
    if (!format.isUndefined() && !format.isNull()) {
        if (!format.isObject()) throw ProbeDecodingError(QStringLiteral("\"format\" is not an object"));
        const QJsonObject formatObject = format.toObject();
        // The values are matched to ProbeFormat's members by position, and the four have the same
        // type, so a changed order would compile and silently swap them.
        result.format = ProbeFormat{textField(formatObject, "duration"), textField(formatObject, "bit_rate"),
                                    textField(formatObject, "size"), textField(formatObject, "start_time")};
    }
    return result;
}

// Follows strtod, so exponents, "inf" and "nan" are accepted; callers that need a finite value
// have to check for it.
std::optional<double> ProbeSummary::number(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    const std::string bytes = text.toString().toStdString();
    // Created once and kept for the life of the process. Under a locale with a decimal comma plain
    // strtod would stop at the point of "29.97".
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* begin = bytes.c_str();
    // strtod skips leading white space; the whole text must be the number.
    if (std::isspace(static_cast<unsigned char>(*begin))) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale);
    // Comparing with the full length rejects trailing text such as "25 fps", and also a text with
    // an embedded zero character, where strtod stops early.
    if (end == begin || static_cast<std::size_t>(end - begin) != bytes.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> ProbeSummary::integer(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Covers both an empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so the minimum fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // digit 8 still passes and gives the minimum; for a digit 9 the limit is
        // -922337203685477579, so it is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "9223372036854775808" is refused while the same
        // digits after a minus sign are accepted.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<double> ProbeSummary::parseFrameRate(QStringView text) {
    const QList<QStringView> pieces = text.split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() == 2) {
        const auto numerator = number(pieces[0]);
        const auto denominator = number(pieces[1]);
        if (numerator && denominator && *denominator != 0) return *numerator / *denominator;
    }
    // Parses the whole text, not a piece of it, so "/25" and "30/0" end as none because of their
    // slash.
    return number(text);
}

PixelShape ProbeSummary::pixelShapeOf(const ProbeStream* stream) {
    return stream && stream->sampleAspectRatio ? PixelShape::parse(*stream->sampleAspectRatio) : PixelShape();
}

std::optional<double> displayMatrixRotation(const QJsonObject& stream) { return displayMatrixRotationField(stream); }

// The first source that holds a number wins. Values of the field and the tags are returned as
// written, without folding into [0, 360); just the matrix angle is normalised.
std::optional<double> ProbeSummary::rotationFrom(const ProbeStream* stream) {
    if (!stream) return std::nullopt;
    if (const auto value = numberOf(stream->rotation)) return value;
    if (stream->tags) {
        if (const auto rotate = stream->tags->constFind(QStringLiteral("rotate")); rotate != stream->tags->cend()) {
            if (const auto value = number(*rotate)) return value;
        }
        if (const auto rotate = stream->tags->constFind(QStringLiteral("Rotation")); rotate != stream->tags->cend()) {
            if (const auto value = number(*rotate)) return value;
        }
    }
    if (stream->displayMatrixRotation) {
        // The matrix angle turns counter-clockwise; the tag's convention is clockwise.
        double clockwise = std::fmod(-*stream->displayMatrixRotation, 360.0);
        if (clockwise < 0) clockwise += 360.0;
        // Negating 0 gives -0, which equals 0 in the test but would print with a sign.
        if (clockwise == 0) clockwise = 0;  // no -0
        return clockwise;
    }
    return std::nullopt;
}

int pictureStreamIndex(const ProbeResult& result) { return pictureStreamOf(result).index; }

PictureStream pictureStreamOf(const ProbeResult& result) {
    std::vector<PictureCandidate> candidates;
    candidates.reserve(result.streams.size());
    // One candidate per stream in the same order, since the index that comes back is used on
    // `result.streams`.
    for (const ProbeStream& stream : result.streams) candidates.push_back(candidateOf(stream));
    return pictureStreamOf(candidates);
}

// The pointer goes stale when the result is destroyed or its stream list changes.
const ProbeStream* pictureStream(const ProbeResult& result) {
    const int index = pictureStreamIndex(result);
    return index < 0 ? nullptr : &result.streams[static_cast<std::size_t>(index)];
}

int pictureStreamIndex(const QJsonArray& streams) {
    std::vector<PictureCandidate> candidates;
    candidates.reserve(static_cast<std::size_t>(streams.size()));
    for (const QJsonValue& value : streams) {
        // An element that is not an object becomes an empty one and still takes a place, which
        // keeps later indexes aligned with the JSON list.
        const QJsonObject object = value.toObject();
        ProbeStream stream;
        // Reads just the fields the rule needs and tolerates wrong types, so this route does not
        // throw where ProbeResult::decode would.
        if (const QJsonValue type = object.value(QLatin1String("codec_type")); type.isString()) stream.codecType = type.toString();
        stream.isDefault = dispositionFlag(object, "default");
        stream.attachedPicture = dispositionFlag(object, "attached_pic");
        stream.frameCount = frameCountField(object);
        candidates.push_back(candidateOf(stream));
    }
    return pictureIndex(candidates);
}

// Fields of a missing picture or sound stream keep their defaults, so a file with sound alone has
// no width and a videoStart of 0.
ProbeSummary::ProbeSummary(const ProbeResult& result) {
    picture = pictureStreamOf(result);
    const ProbeStream* video = firstStream(result, "video");
    const ProbeStream* audio = firstStream(result, "audio");

    duration = mediaDuration(result);
    if (video) {
        width = video->width;
        height = video->height;
        videoCodecName = video->codecName;
        pixelFormat = video->pixFmt;
        colorRange = video->colorRange;
        colorSpace = video->colorSpace;
        const std::optional<double> average = video->avgFrameRate ? parseFrameRate(*video->avgFrameRate) : std::nullopt;
        const std::optional<double> base = video->rFrameRate ? parseFrameRate(*video->rFrameRate) : std::nullopt;
        // An average of 25 with a base of 50 gives fps 25, nominalFPS 50 and a drift of 25. With
        // one rate missing the drift stays empty, which is different from a drift of 0.
        fps = average ? average : base;
        nominalFPS = base;
        if (average && base) frameRateDrift = std::abs(*average - *base);
        videoBitRate = numberOf(video->bitRate);
        videoStart = numberOf(video->startTime).value_or(0);
        pixelAspect = pixelShapeOf(video);
    }
    if (result.format) totalBitRate = numberOf(result.format->bitRate);
    rotation = rotationFrom(video);
    for (const ProbeStream& stream : result.streams) {
        // Counts each sound track, whereas the audio fields below describe the first one. An
        // absent codec type compares unequal.
        if (stream.codecType == QLatin1String("audio")) ++audioTrackCount;
    }
    if (audio) {
        hasAudioTrack = true;
        audioCodecName = audio->codecName;
        audioChannels = audio->channels;
        audioSampleRate = audio->sampleRate ? integer(*audio->sampleRate) : std::nullopt;
        audioStart = numberOf(audio->startTime).value_or(0);
    }
}

}  // namespace kivo
