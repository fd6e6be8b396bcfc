/*
 * Chooses the path an output is written to, so that it avoids the run's inputs and other outputs
 * as well as plain files the app did not write. The free function claim() asks the Reservation
 * bound to the calling task, which decides and records under its own lock; with none bound, only
 * the disk is checked. Both routes share one search for numbered names. Nothing is created on disk
 * here, so until the output is written only the reservation's tables hold its name. complete()
 * then turns an input's claims into reservations without an owner.
 */
#include "Platform/Foundation/OutputNames.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace kivo::OutputNames {

namespace {

// lstat does not follow links, so a dangling symlink counts as present. A failed call for whatever
// reason reads as absent.
bool existsOnDisk(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// TaskLocal finds a value by the address of its key object, so binding and lookup must both go
// through this one instance.
const TaskLocal<std::shared_ptr<Reservation>>& boundReservation() {
    static const TaskLocal<std::shared_ptr<Reservation>> local;
    return local;
}

// `preferred` when `isFree` says so, else the first of "<base> 2.<ext>", "<base> 3.<ext>", ...
// that is.
template <typename IsFree>
QString firstFree(const QString& preferred, IsFree isFree) {
    if (isFree(preferred)) return preferred;
    const QFileInfo info(preferred);
    const QString folder = info.path();
    const QString fileName = info.fileName();
    // A point at index 0 does not start an extension: ".mp4" is all base and its next name is
    // ".mp4 2".
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // "a.b.mp4" -> base "a.b", extension ".mp4"; a name without a point has no extension.
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    const QString extension = dot > 0 ? fileName.mid(dot) : QString();
    // The root already ends in a slash; adding another would give "//a 2.mp4".
    const QString prefix = folder == QLatin1String("/") ? folder : folder + QLatin1Char('/');
    for (qint64 i = 2;; ++i) {
        const QString candidate = prefix + base + QLatin1Char(' ') + QString::number(i) + extension;
        if (isFree(candidate)) return candidate;
    }
}

// A file the app did not write (or anything else that is no plain file) is at `path`.
bool holdsOthersFile(const QString& path) { return existsOnDisk(path) && !WrittenOutputs::wasWrittenByApp(path); }

// A plain file the app did not write is at `path`: the output moves on to a free name. A folder
// or a link under the planned name keeps it, so the engine's own check refuses it with its reason
// before any work.
bool holdsUsersPlainFile(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !WrittenOutputs::wasWrittenByApp(path);
}

// The first name from `planned` on that is not reserved (standardized paths) and holds nothing
// but, at most, an earlier output of the app's.
QString freeOutputName(const QString& planned, const QSet<QString>& reserved) {
    return firstFree(planned, [&](const QString& candidate) {
        // The set lookup comes first and spares the disk check for names the run already holds.
        return !reserved.contains(FileOps::standardizedPath(candidate)) && !holdsOthersFile(candidate);
    });
}

}  // namespace

QString uniquePath(const QString& preferred, const QSet<QString>& reservedPaths) {
    QSet<QString> reserved;
    reserved.reserve(reservedPaths.size());
    for (const QString& path : reservedPaths) reserved.insert(FileOps::standardizedPath(path));
    return firstFree(preferred, [&](const QString& candidate) {
        // Unlike freeOutputName(), an earlier output of the app's blocks the name here too.
        return !existsOnDisk(candidate) && !reserved.contains(FileOps::standardizedPath(candidate));
    });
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

// Check and insertion share one hold of the lock, so two threads cannot both get a name. When
// a.mov and a.avi both plan a.mp4, the first gets it and the second, finding another owner, gets
// "a 2.mp4" if that is free.
Reservation::Claimed Reservation::claimExplained(const QString& input, const QString& planned) {
    const QString owner = FileOps::standardizedPath(input);
    const QString wanted = FileOps::standardizedPath(planned);
    std::lock_guard lock(mutex_);
    // Recorded before the check below, so an input that plans its own path is moved off it even if
    // addInputs() was not called for it.
    inputs_.insert(owner);
    const QString key = owner + u'\n' + wanted;
    if (const auto earlier = claimedFor_.constFind(key); earlier != claimedFor_.cend()) return *earlier;
    Claimed claimed{planned, Moved::no};
    const auto holder = outputOwners_.constFind(wanted);
    // A finished output has an empty owner, which differs from the claiming input, so even the
    // input that wrote it is moved on. This test precedes the disk check, so heldByRun is the
    // reason given when both apply.
    if (inputs_.contains(wanted) || (holder != outputOwners_.cend() && *holder != owner)) {
        claimed.moved = Moved::heldByRun;
    } else if (holdsUsersPlainFile(planned)) {
        claimed.moved = Moved::usersFile;
    }
    if (claimed.moved != Moved::no) {
        // Outputs are added whoever owns them, so the search also passes over names this same
        // input holds.
        QSet<QString> reserved = inputs_;
        for (auto it = outputOwners_.cbegin(); it != outputOwners_.cend(); ++it) reserved.insert(it.key());
        claimed.output = freeOutputName(planned, reserved);
    }
    // Keyed by the name actually given, which is the one later claims must avoid.
    outputOwners_.insert(FileOps::standardizedPath(claimed.output), owner);
    claimedFor_.insert(key, claimed);
    return claimed;
}

void Reservation::complete(const QString& input, const QString& output) {
    const QString owner = FileOps::standardizedPath(input);
    const QString prefix = owner + u'\n';
    std::lock_guard lock(mutex_);
    // Every name the input claimed stays a key and loses only its owner, including names it did
    // not write in the end.
    for (auto it = outputOwners_.begin(); it != outputOwners_.end(); ++it) {
        if (*it == owner) it->clear();
    }
    // The written path may differ from the claimed one, so it is reserved as well; an empty path
    // adds nothing.
    if (!output.isEmpty()) outputOwners_.insert(FileOps::standardizedPath(output), QString());
    // Forgetting the remembered claims makes the next one decide afresh: a.mov, done with a.mp4,
    // then gets "a 2.mp4" instead of a.mp4 again.
    for (auto it = claimedFor_.begin(); it != claimedFor_.end();) {
        it = it.key().startsWith(prefix) ? claimedFor_.erase(it) : std::next(it);
    }
}

// Defined here so that the header does not need Task.h.
struct Binding::Scope {
    explicit Scope(std::shared_ptr<Reservation> reservation) : binding(boundReservation(), std::move(reservation)) {}
    TaskLocal<std::shared_ptr<Reservation>>::Binding binding;
};

Binding::Binding(std::shared_ptr<Reservation> reservation) {
    // With null no scope is opened, so a reservation bound further out stays visible.
    if (reservation) scope_ = std::make_unique<Scope>(std::move(reservation));
}

// The destructor must be defined where Scope is complete, as unique_ptr deletes it here.
Binding::~Binding() = default;

std::shared_ptr<Reservation> current() { return boundReservation().get(); }

QString claim(const QString& input, const QString& planned, const RunEvents& events) {
    Reservation::Claimed claimed{planned, Reservation::Moved::no};
    if (const std::shared_ptr<Reservation> reservation = current()) {
        claimed = reservation->claimExplained(input, planned);
    } else if (holdsUsersPlainFile(planned)) {
        // The input counts as reserved, so the search cannot settle on it even without a run.
        claimed = {freeOutputName(planned, {FileOps::standardizedPath(input)}), Reservation::Moved::usersFile};
    }
    const QString from = QFileInfo(planned).fileName();
    const QString to = QFileInfo(claimed.output).fileName();
    switch (claimed.moved) {
    case Reservation::Moved::no: break;
    case Reservation::Moved::heldByRun:
        events.reportLog(QStringLiteral("output \u201c%1\u201d is an input or another output of this run: writing \u201c%2\u201d")
                             .arg(from, to));
        break;
    case Reservation::Moved::usersFile:
        events.reportLog(QStringLiteral("\u201c%1\u201d was not written by this app: keeping it and writing \u201c%2\u201d")
                             .arg(from, to));
        break;
    }
    return claimed.output;
}

}  // namespace kivo::OutputNames
