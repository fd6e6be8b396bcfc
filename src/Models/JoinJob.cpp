/*
 * Names a join's files and phases, and picks an output path that collides with neither its inputs
 * nor other reserved outputs. The phase helpers sort a job's life into waiting, active and ended.
 */
#include "Models/JoinJob.h"

#include "Models/VideoNaming.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/OutputNames.h"

#include <QFileInfo>

namespace kivo {

QString JoinJob::displayName() const { return QFileInfo(request.outputURL).fileName(); }

// The folder is dropped in both cases, so jobs writing equal names to different folders show the
// same text.
QString JoinJob::shownName() const { return outputURL ? QFileInfo(*outputURL).fileName() : displayName(); }

QString rawValue(JoinJob::Phase phase) {
    switch (phase) {
    case JoinJob::Phase::queued: return QStringLiteral("queued");
    case JoinJob::Phase::preparing: return QStringLiteral("preparing");
    case JoinJob::Phase::running: return QStringLiteral("running");
    case JoinJob::Phase::validating: return QStringLiteral("validating");
    case JoinJob::Phase::completed: return QStringLiteral("completed");
    case JoinJob::Phase::failed: return QStringLiteral("failed");
    case JoinJob::Phase::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

std::optional<JoinJob::Phase> joinJobPhaseFromRawValue(QStringView raw) {
    using P = JoinJob::Phase;
    // The phases are listed by hand: a new one must be added here as well as in rawValue(), or its
    // stored text would not be read back.
    for (P phase : {P::queued, P::preparing, P::running, P::validating, P::completed, P::failed, P::cancelled}) {
        if (raw == rawValue(phase)) return phase;
    }
    return std::nullopt;
}

bool isTerminal(JoinJob::Phase phase) {
    return phase == JoinJob::Phase::completed || phase == JoinJob::Phase::failed ||
           phase == JoinJob::Phase::cancelled;
}

// A queued job is neither active nor terminal, so !isActive() does not mean that a job has ended.
bool isActive(JoinJob::Phase phase) {
    return phase == JoinJob::Phase::preparing || phase == JoinJob::Phase::running ||
           phase == JoinJob::Phase::validating;
}

namespace JoinOutputReservation {

QString outputURL(const std::vector<VideoItem>& clips, const QSet<QString>& alsoReserved) {
    // At least one clip is required, since front() on an empty vector is undefined. Clip order
    // matters too: moving another clip to the front changes the folder and the name.
    const VideoItem& first = clips.front();
    const QString preferred = VideoNaming::outputURL(first.sourceDirectory, first.displayName,
                                                     QString::fromLatin1(VideoNaming::joinSuffixKey), QStringLiteral("mp4"));
    // With no suffix the name equals the first clip's own file: number it past every input.
    QSet<QString> reserved = alsoReserved;
    for (const VideoItem& clip : clips) reserved.insert(clip.url);
    // The preferred path is only a proposal; the returned one may differ, so callers must use the
    // result.
    return OutputNames::uniquePath(preferred, reserved);
}

}  // namespace JoinOutputReservation

}  // namespace kivo
