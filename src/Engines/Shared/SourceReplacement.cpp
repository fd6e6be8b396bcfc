/*
 * Decides whether MP4 data may take a source's place, at two moments. Before any work, refusal()
 * weighs the source's suffix and stream counts against what the route carries, and
 * checkReplaceable() turns its reason into an error; the counts come from a probe through
 * streamsOf() or from the opened file through checkCanBeKept(). After the work,
 * checkKeepsStreams() opens both files and compares the counts they really hold.
 */
#include "Engines/Shared/SourceReplacement.h"

#include "Engines/Shared/EngineError.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ProbeSummary.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace kivo::SourceReplacement {

namespace {

// Goes by the suffix alone and serves only the wording of a loss: a suffix not listed is shown as
// it stands (".flv"), and a name without one gives "unnamed".
QString containerName(const QString& source) {
    const QString extension = QFileInfo(source).suffix().toLower();
    if (extension == u"webm") return QStringLiteral("WebM");
    if (extension == u"mkv") return QStringLiteral("Matroska");
    if (extension == u"avi") return QStringLiteral("AVI");
    if (extension == u"ts" || extension == u"m2ts" || extension == u"mts") return QStringLiteral("MPEG-TS");
    return extension.isEmpty() ? QStringLiteral("unnamed") : u'.' + extension;
}

// Expects at least one loss, since the list is joined straight into the sentence. Both texts go
// into a single arg() call, which fills the places in one pass, so a file name that itself
// contains "%2" is left alone.
[[noreturn]] void refuse(const QString& source, const QStringList& losses) {
    const QString name = QFileInfo(source).fileName();
    throw EngineError(EngineErrorCode::sourceNotKept,
                      QStringLiteral("Replacing \u201c%1\u201d would lose %2, so the source was left as it is. "
                                     "\u201cCreate Copy\u201d writes the new MP4 beside it.")
                          .arg(name, losses.join(QStringLiteral(" and "))),
                      source);
}

int countOf(const MediaAsset& asset, MediaType type) {
    const std::vector<MediaTrack>& tracks = asset.tracks();
    return static_cast<int>(std::count_if(tracks.begin(), tracks.end(), [type](const MediaTrack& t) { return t.mediaType == type; }));
}

QString streams(int count, const char* kind) {
    return QString::number(count) + u' ' + QLatin1String(kind) + (count == 1 ? QStringLiteral(" stream") : QStringLiteral(" streams"));
}

}  // namespace

// suffix() is the text after the last dot, lowered here: "CLIP.MP4" passes, "clip.mp4.bak" does
// not.
bool namesMp4Family(const QString& source) {
    const QString extension = QFileInfo(source).suffix().toLower();
    return extension == u"mp4" || extension == u"m4v" || extension == u"mov";
}

Streams streamsOf(const ProbeResult& probe) {
    Streams held;
    for (const ProbeStream& stream : probe.streams) {
        if (stream.codecType == QLatin1String("audio")) ++held.audio;
        if (stream.codecType == QLatin1String("subtitle")) ++held.subtitles;
    }
    return held;
}

// A wrong name is answered at once and alone, without the stream losses, because no choice of
// carried streams could make up for it.
std::optional<QString> refusal(const QString& source, const Streams& held, const Carried& carried) {
    if (!namesMp4Family(source)) {
        const QString extension = QFileInfo(source).suffix().toLower();
        return (extension.isEmpty() ? QStringLiteral("a file without an extension") : u'.' + extension) +
               QStringLiteral(" cannot be replaced by MP4 data");
    }
    QStringList losses;
    // With 3 audio streams and only the first carried, 1 is kept and the text reads "2 audio
    // streams of 3". A source without sound gives min(0, 1) = 0, so nothing counts as lost.
    const int audioKept = carried.everyAudio ? held.audio : std::min(held.audio, 1);
    if (audioKept < held.audio) {
        losses << streams(held.audio - audioKept, "audio") + QStringLiteral(" of ") + QString::number(held.audio);
    }
    if (!carried.subtitles && held.subtitles > 0) {
        losses << streams(held.subtitles, "subtitle") + QStringLiteral(" of ") + QString::number(held.subtitles);
    }
    if (losses.isEmpty()) return std::nullopt;
    return QStringLiteral("MP4 data would lose ") + losses.join(QStringLiteral(" and "));
}

void checkReplaceable(const QString& source, const Streams& held, const Carried& carried) {
    if (const std::optional<QString> reason = refusal(source, held, carried)) {
        // The window names the file by its name; the log keeps its path.
        throw withReason(EngineError(EngineErrorCode::sourceNotKept, QStringLiteral("kept the source: ") + *reason,
                                     source + QStringLiteral(": left as it is; \u201cCreate Copy\u201d writes the new MP4 beside it")),
                         QStringLiteral("\u201c%1\u201d is left as it is: %2; \u201cCreate Copy\u201d writes the new MP4 beside it.")
                             .arg(QFileInfo(source).fileName(), *reason));
    }
}

// Unlike refusal(), a wrong container is listed together with the stream losses, so one error
// names them all. Only the counts are compared, not which streams they are. Nothing is caught
// here: an error from opening either file reaches the caller.
void checkKeepsStreams(const QString& source, const QString& finished) {
    QStringList losses;
    if (!namesMp4Family(source)) losses << QStringLiteral("its %1 container").arg(containerName(source));
    const MediaAsset before(source);
    const MediaAsset after(finished);
    const int audioBefore = countOf(before, MediaType::audio);
    const int audioAfter = countOf(after, MediaType::audio);
    const int subtitlesBefore = countOf(before, MediaType::subtitle);
    const int subtitlesAfter = countOf(after, MediaType::subtitle);
    if (audioAfter < audioBefore) losses << streams(audioBefore - audioAfter, "audio") + QStringLiteral(" of ") + QString::number(audioBefore);
    if (subtitlesAfter < subtitlesBefore) {
        losses << streams(subtitlesBefore - subtitlesAfter, "subtitle") + QStringLiteral(" of ") + QString::number(subtitlesBefore);
    }
    if (!losses.isEmpty()) refuse(source, losses);
}

// With the default `carried`, one audio stream and no subtitles are kept, so a source with a
// second audio stream or any subtitle stream is refused.
void checkCanBeKept(const QString& source, const Carried& carried) {
    const MediaAsset before(source);
    checkReplaceable(source, Streams{countOf(before, MediaType::audio), countOf(before, MediaType::subtitle)}, carried);
}

}  // namespace kivo::SourceReplacement
