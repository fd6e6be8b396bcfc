#include "Models/JoinJob.h"

#include "Platform/Foundation/FileOps.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace kivo {

QString JoinJob::displayName() const { return QFileInfo(request.outputURL).fileName(); }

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
    for (P phase : {P::queued, P::preparing, P::running, P::validating, P::completed, P::failed, P::cancelled}) {
        if (raw == rawValue(phase)) return phase;
    }
    return std::nullopt;
}

bool isTerminal(JoinJob::Phase phase) {
    return phase == JoinJob::Phase::completed || phase == JoinJob::Phase::failed ||
           phase == JoinJob::Phase::cancelled;
}

bool isActive(JoinJob::Phase phase) {
    return phase == JoinJob::Phase::preparing || phase == JoinJob::Phase::running ||
           phase == JoinJob::Phase::validating;
}

namespace JoinOutputReservation {

namespace {
bool existsOnDisk(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}
}  // namespace

QString uniqueURL(const QString& preferred, const QSet<QString>& reservedPaths) {
    QSet<QString> reserved;
    reserved.reserve(reservedPaths.size());
    for (const QString& path : reservedPaths) reserved.insert(FileOps::standardizedPath(path));

    auto isFree = [&](const QString& candidate) {
        return !existsOnDisk(candidate) && !reserved.contains(FileOps::standardizedPath(candidate));
    };
    if (isFree(preferred)) return preferred;

    const QFileInfo info(preferred);
    const QString folder = info.path();
    const QString fileName = info.fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // "a.b.mp4" -> base "a.b", extension ".mp4"; a name without a point has no extension.
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    const QString extension = dot > 0 ? fileName.mid(dot) : QString();
    const QString prefix = folder == QLatin1String("/") ? folder : folder + QLatin1Char('/');
    for (qint64 i = 2;; ++i) {
        const QString candidate = prefix + base + QLatin1Char(' ') + QString::number(i) + extension;
        if (isFree(candidate)) return candidate;
    }
}

}  // namespace JoinOutputReservation

}  // namespace kivo
