#include "Platform/Foundation/OutputNames.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Task.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace kivo::OutputNames {

namespace {

bool existsOnDisk(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

const TaskLocal<std::shared_ptr<Reservation>>& boundReservation() {
    static const TaskLocal<std::shared_ptr<Reservation>> local;
    return local;
}

}  // namespace

QString uniquePath(const QString& preferred, const QSet<QString>& reservedPaths) {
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

void Reservation::addInputs(const QStringList& paths) {
    std::lock_guard lock(mutex_);
    for (const QString& path : paths) inputs_.insert(FileOps::standardizedPath(path));
}

bool Reservation::holds(const QString& path) {
    const QString wanted = FileOps::standardizedPath(path);
    std::lock_guard lock(mutex_);
    return inputs_.contains(wanted) || outputOwners_.contains(wanted);
}

QString Reservation::claim(const QString& input, const QString& planned) {
    const QString owner = FileOps::standardizedPath(input);
    const QString wanted = FileOps::standardizedPath(planned);
    std::lock_guard lock(mutex_);
    inputs_.insert(owner);
    const QString key = owner + u'\n' + wanted;
    if (const auto earlier = claimedFor_.constFind(key); earlier != claimedFor_.cend()) return *earlier;
    QString output = planned;
    const auto holder = outputOwners_.constFind(wanted);
    const bool taken = inputs_.contains(wanted) || (holder != outputOwners_.cend() && *holder != owner);
    if (taken) {
        QSet<QString> reserved = inputs_;
        for (auto it = outputOwners_.cbegin(); it != outputOwners_.cend(); ++it) reserved.insert(it.key());
        output = uniquePath(planned, reserved);
    }
    outputOwners_.insert(FileOps::standardizedPath(output), owner);
    claimedFor_.insert(key, output);
    return output;
}

struct Binding::Scope {
    explicit Scope(std::shared_ptr<Reservation> reservation) : binding(boundReservation(), std::move(reservation)) {}
    TaskLocal<std::shared_ptr<Reservation>>::Binding binding;
};

Binding::Binding(std::shared_ptr<Reservation> reservation) {
    if (reservation) scope_ = std::make_unique<Scope>(std::move(reservation));
}

Binding::~Binding() = default;

std::shared_ptr<Reservation> current() { return boundReservation().get(); }

QString claim(const QString& input, const QString& planned, const RunEvents& events) {
    const std::shared_ptr<Reservation> reservation = current();
    if (!reservation) return planned;
    const QString output = reservation->claim(input, planned);
    if (output != planned) {
        events.reportLog(QStringLiteral("output \u201c%1\u201d is an input or another output of this run: writing \u201c%2\u201d")
                             .arg(QFileInfo(planned).fileName(), QFileInfo(output).fileName()));
    }
    return output;
}

}  // namespace kivo::OutputNames
