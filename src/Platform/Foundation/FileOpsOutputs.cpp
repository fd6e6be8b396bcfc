// How a finished output takes its place beside the user's files: copies, backups under a free
// name, and the one rename that replaces a file.

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/FileOpsInternal.h"
#include "Platform/Foundation/WrittenOutputs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::FileOps {

using detail::fileError;
using detail::runStepHook;

namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// A file descriptor closed on every exit path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void writeAll(int in, int out, const QString& source, const QString& destination) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fileError(QStringLiteral("Could not read"), source, errno);
        }
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(out, buffer + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw fileError(QStringLiteral("Could not write"), destination, errno);
            }
            written += w;
        }
    }
}

// Copies `source` into a new hidden, recorded work file in `folder` (flushed to disk, with the
// source's permission bits) and returns it: the caller renames it into place, and whatever is
// still there when the object goes is removed. Nothing is left behind when it throws.
std::unique_ptr<PartialOutput> copyToHiddenFile(const QString& source, const QString& folder) {
    Descriptor in(::open(encoded(source).constData(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw fileError(QStringLiteral("Could not read"), source, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw fileError(QStringLiteral("Could not read"), source, errno);
    if (!S_ISREG(st.st_mode)) throw fileError(QStringLiteral("Not a plain file:"), source, EINVAL);

    const QString named = QDir(folder).filePath(QFileInfo(source).fileName());
    auto work = std::make_unique<PartialOutput>(named, workPathFor(named, QStringLiteral("tmp")));
    const QString& temporary = work->path();
    const QByteArray temporaryPath = encoded(temporary);
    Descriptor out(::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) throw fileError(QStringLiteral("Could not write"), temporary, errno);
    try {
        runStepHook(FileStep::copy);
        writeAll(in.get(), out.get(), source, temporary);
        if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0 || out.close() != 0) {
            throw fileError(QStringLiteral("Could not write"), temporary, errno);
        }
    } catch (...) {
        out.close();
        ::unlink(temporaryPath.constData());
        throw;
    }
    return work;
}

// "<name>", then "<base> 2.<ext>", "<base> 3.<ext>", ... inside the folder.
QString backupCandidate(const QString& folder, const QFileInfo& source, int number) {
    if (number == 1) return QDir(folder).filePath(source.fileName());
    const QString suffix = source.suffix();
    const QString base = suffix.isEmpty() ? source.fileName() : source.completeBaseName();
    return QDir(folder).filePath(base + u' ' + QString::number(number) + (suffix.isEmpty() ? QString() : u'.' + suffix));
}

constexpr int kBackupNames = 10000;

// Errors of link(2) that mean "this file system gives no second names".
bool linksUnsupported(int err) { return err == EPERM || err == EXDEV || err == EOPNOTSUPP || err == EMLINK; }

// Gives `from` the first free backup name in `folder`, never replacing anything there. Returns
// the name, or an empty text when links are not possible here (with `err` set).
QString linkUnderFreeName(const QString& from, const QString& folder, const QFileInfo& named, int& err) {
    const QByteArray fromPath = encoded(from);
    for (int number = 1; number <= kBackupNames; ++number) {
        const QString candidate = backupCandidate(folder, named, number);
        if (::link(fromPath.constData(), encoded(candidate).constData()) == 0) return candidate;
        if (errno == EEXIST) continue;
        err = errno;
        return {};
    }
    throw fileError(QStringLiteral("No free backup name for"), named.absoluteFilePath(), EEXIST);
}

// Moves the hidden copy `from` to the first free backup name in `folder` with a rename that never
// replaces (for file systems without hard links).
QString moveUnderFreeName(const QString& from, const QString& folder, const QFileInfo& named) {
    const QByteArray fromPath = encoded(from);
    for (int number = 1; number <= kBackupNames; ++number) {
        const QString candidate = backupCandidate(folder, named, number);
        const QByteArray to = encoded(candidate);
        if (::renameat2(AT_FDCWD, fromPath.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) throw fileError(QStringLiteral("Could not back up"), named.absoluteFilePath(), errno);
        // Neither links nor a no-replace rename here: take the name only when nothing holds it.
        if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) continue;
        if (::rename(fromPath.constData(), to.constData()) == 0) return candidate;
        throw fileError(QStringLiteral("Could not back up"), named.absoluteFilePath(), errno);
    }
    throw fileError(QStringLiteral("No free backup name for"), named.absoluteFilePath(), EEXIST);
}

void refuseNonFile(const QString& path, const QString& what) {
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw fileError(what, path, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
    }
}

}  // namespace

QString partialPathFor(const QString& finalPath) { return workPathFor(finalPath, QStringLiteral("partial")); }

void copyFile(const QString& source, const QString& destination) {
    refuseNonFile(destination, QStringLiteral("Refusing to replace what is not a plain file at"));
    const std::unique_ptr<PartialOutput> temporary = copyToHiddenFile(source, QFileInfo(destination).absolutePath());
    replaceAtomically(temporary->path(), destination);
}

QString backupFolderFor(const QString& source) {
    return QDir(QFileInfo(source).absolutePath()).filePath(QStringLiteral("backup"));
}

QString keepBackup(const QString& source, const QString& folder, BackupMethod method, const QString& name) {
    if (!isRegularFile(source)) throw fileError(QStringLiteral("Nothing to back up at"), source, ENOENT);
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw fileError(QStringLiteral("Could not create the backup folder"), folder, QFileInfo::exists(folder) ? EEXIST : EACCES);
    }
    const QFileInfo named(name.isEmpty() ? source : QDir(QFileInfo(source).absolutePath()).filePath(name));
    int err = 0;
    if (method == BackupMethod::link) {
        runStepHook(FileStep::backup);
        const QString linked = linkUnderFreeName(source, folder, named, err);
        if (!linked.isEmpty()) return linked;
        if (!linksUnsupported(err)) throw fileError(QStringLiteral("Could not back up"), source, err);
    }
    // A whole copy first, under a hidden name; then the free name is taken in one step.
    // The work copy is removed on every way out (after a link, it is a second name).
    const std::unique_ptr<PartialOutput> copy = copyToHiddenFile(source, folder);
    runStepHook(FileStep::backup);
    QString taken = linkUnderFreeName(copy->path(), folder, named, err);
    if (!taken.isEmpty()) return taken;
    if (!linksUnsupported(err)) throw fileError(QStringLiteral("Could not back up"), source, err);
    return moveUnderFreeName(copy->path(), folder, named);
}

void replaceKeepingAttributes(const QString& replacement, const QString& target) {
    const QByteArray targetPath = encoded(target);
    const QByteArray replacementPath = encoded(replacement);
    struct stat st {};
    if (::lstat(targetPath.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw fileError(QStringLiteral("Refusing to replace"), target, EISDIR);
        runStepHook(FileStep::attributes);
        // The owner first (changing it may clear mode bits); a user may only give the file a
        // group of their own, and only root another owner: what is not permitted is left.
        if (::chown(replacementPath.constData(), st.st_uid, st.st_gid) != 0 && errno == EPERM) {
            (void)::chown(replacementPath.constData(), uid_t(-1), st.st_gid);
        }
        if (::chmod(replacementPath.constData(), st.st_mode & 0777) != 0) {
            throw fileError(QStringLiteral("Could not set the permissions of"), replacement, errno);
        }
    }
    replaceAtomically(replacement, target);
}

int privateModeOf(const QStringList& sources) {
    for (const QString& source : sources) {
        struct stat st {};
        if (::stat(encoded(source).constData(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
            return int(st.st_mode & 0777);
        }
    }
    return -1;
}

PlacedOutput placeOutput(const OutputPlacement& placement) {
    const QString destination = standardizedPath(placement.destination);
    const bool replacesSource = destination == standardizedPath(placement.source);
    const bool moves = !placement.finished.isEmpty() && standardizedPath(placement.finished) != destination;
    if (moves && !isRegularFile(placement.finished)) {
        throw fileError(QStringLiteral("Missing finished output for"), placement.destination, ENOENT);
    }
    // A new file made from a private one is as private before anyone could read it.
    if (!replacesSource) {
        const int mode = privateModeOf(QStringList{placement.source} + placement.alsoMadeFrom);
        const QString file = moves ? placement.finished : placement.destination;
        if (mode >= 0 && isRegularFile(file)) {
            runStepHook(FileStep::attributes);
            if (::chmod(encoded(file).constData(), mode_t(mode)) != 0) {
                throw fileError(QStringLiteral("Could not set the permissions of"), file, errno);
            }
        }
    }

    PlacedOutput placed;
    placed.output = placement.destination;
    if (placement.backupSource) {
        placed.backup = keepBackup(placement.source, backupFolderFor(placement.source),
                                   replacesSource && moves ? BackupMethod::link : BackupMethod::copy);
    }
    try {
        if (moves) {
            if (replacesSource) {
                replaceKeepingAttributes(placement.finished, placement.destination);
            } else {
                refuseNonFile(placement.destination, QStringLiteral("Refusing to replace"));
                replaceAtomically(placement.finished, placement.destination);
            }
        }
    } catch (...) {
        // The source is still in its place: the backup made for it goes again.
        if (!placed.backup.isEmpty()) removeFile(placed.backup);
        throw;
    }
    // The source's own name stays the user's file; a new name is the app's output.
    if (!replacesSource) WrittenOutputs::record(placement.destination);
    return placed;
}

void writeOutput(const QString& source, const QString& output, const QByteArray& bytes) {
    const std::unique_ptr<PartialOutput> work = detail::writtenBeside(output, bytes);
    placeOutput({work->path(), source, output});
}

}  // namespace kivo::FileOps
