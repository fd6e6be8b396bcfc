#include "Engines/Shared/SourceReplacement.h"

#include "Engines/Shared/EngineError.h"
#include "Platform/Media/MediaAsset.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace kivo::SourceReplacement {

namespace {

QString containerName(const QString& source) {
    const QString extension = QFileInfo(source).suffix().toLower();
    if (extension == u"webm") return QStringLiteral("WebM");
    if (extension == u"mkv") return QStringLiteral("Matroska");
    if (extension == u"avi") return QStringLiteral("AVI");
    if (extension == u"ts" || extension == u"m2ts" || extension == u"mts") return QStringLiteral("MPEG-TS");
    return extension.isEmpty() ? QStringLiteral("unnamed") : u'.' + extension;
}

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

bool namesMp4Family(const QString& source) {
    const QString extension = QFileInfo(source).suffix().toLower();
    return extension == u"mp4" || extension == u"m4v" || extension == u"mov";
}

void checkContainer(const QString& source) {
    if (!namesMp4Family(source)) refuse(source, {QStringLiteral("its %1 container").arg(containerName(source))});
}

namespace {

// Refuses `source` when its name says another container or `audioAfter` / `subtitlesAfter`
// streams would not hold its own.
void checkCounts(const QString& source, const MediaAsset& before, int audioAfter, int subtitlesAfter) {
    QStringList losses;
    if (!namesMp4Family(source)) losses << QStringLiteral("its %1 container").arg(containerName(source));
    const int audioBefore = countOf(before, MediaType::audio);
    const int subtitlesBefore = countOf(before, MediaType::subtitle);
    if (audioAfter < audioBefore) losses << streams(audioBefore - audioAfter, "audio") + QStringLiteral(" of ") + QString::number(audioBefore);
    if (subtitlesAfter < subtitlesBefore) {
        losses << streams(subtitlesBefore - subtitlesAfter, "subtitle") + QStringLiteral(" of ") + QString::number(subtitlesBefore);
    }
    if (!losses.isEmpty()) refuse(source, losses);
}

}  // namespace

void checkKeepsStreams(const QString& source, const QString& finished) {
    const MediaAsset after(finished);
    checkCounts(source, MediaAsset(source), countOf(after, MediaType::audio), countOf(after, MediaType::subtitle));
}

void checkCanBeKept(const QString& source, Carried carried) {
    const MediaAsset before(source);
    checkCounts(source, before, std::min(countOf(before, MediaType::audio), carried.audioStreams),
                std::min(countOf(before, MediaType::subtitle), carried.subtitleStreams));
}

}  // namespace kivo::SourceReplacement
