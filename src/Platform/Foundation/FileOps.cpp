#include "Platform/Foundation/FileOps.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOpsInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::FileOps {

namespace {
std::mutex hookMutex;
std::function<void()> beforeRenameHook;
std::function<void(FileStep)> stepHook;
}  // namespace

namespace detail {

void runStepHook(FileStep step) {
    std::function<void()> beforeRename;
    std::function<void(FileStep)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = stepHook;
        if (step == FileStep::rename) beforeRename = beforeRenameHook;
    }
    if (hook) hook(step);
    if (beforeRename) beforeRename();
}

PlatformError fileError(const QString& what, const QString& path, int err) {
    const bool diskFull = err == ENOSPC;
    const QString reason = diskFull ? noSpaceCause(path) : QString::fromLocal8Bit(std::strerror(err));
    return PlatformError(PlatformErrorCode::fileSystem, QStringLiteral("%1 \u201c%2\u201d: %3").arg(what, path, reason),
                         diskFull ? reason : QStringLiteral("errno %1: %2").arg(err).arg(reason));
}

}  // namespace detail

using detail::fileError;

QString standardizedPath(const QString& path) {
    if (path.isEmpty()) return path;
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isRegularFile(const QString& path) {
    struct stat st {};
    const QByteArray p = QFile::encodeName(path);
    return ::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

RemoveResult removeFile(const QString& path) {
    if (path.isEmpty()) return RemoveResult::absent;
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) {
        return errno == ENOENT ? RemoveResult::absent : RemoveResult::failed;
    }
    if (!S_ISREG(st.st_mode)) return RemoveResult::refused;
    if (::unlink(p.constData()) != 0) {
        return errno == ENOENT ? RemoveResult::absent : RemoveResult::failed;
    }
    return RemoveResult::removed;
}

bool removeFileIfPresent(const QString& path) {
    const RemoveResult r = removeFile(path);
    return r != RemoveResult::failed;
}

void replaceAtomically(const QString& candidate, const QString& target) {
    const QByteArray from = QFile::encodeName(candidate);
    const QByteArray to = QFile::encodeName(target);
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw fileError(QStringLiteral("Refusing to replace"), target, EISDIR);
    }
    if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw fileError(QStringLiteral("Missing replacement for"), target, ENOENT);
    }
    detail::runStepHook(FileStep::rename);
    if (::rename(from.constData(), to.constData()) != 0) {
        throw fileError(QStringLiteral("Could not replace"), target, errno);
    }
}

std::unique_ptr<PartialOutput> detail::writtenBeside(const QString& target, const QByteArray& bytes) {
    const QString temp = workPathFor(target, QStringLiteral("tmp"));
    const QByteArray tempPath = QFile::encodeName(temp);
    // Recorded, so a process killed while writing has the temporary file removed at the next start.
    auto work = std::make_unique<PartialOutput>(target, temp);
    const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw fileError(QStringLiteral("Could not write"), target, errno);
    qsizetype written = 0;
    int err = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        written += n;
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err) {
        ::unlink(tempPath.constData());
        throw fileError(QStringLiteral("Could not write"), target, err);
    }
    return work;
}

void writeFileAtomically(const QString& target, const QByteArray& bytes) {
    const std::unique_ptr<PartialOutput> work = detail::writtenBeside(target, bytes);
    try {
        replaceAtomically(work->path(), target);
    } catch (...) {
        ::unlink(QFile::encodeName(work->path()).constData());
        throw;
    }
}

void setBeforeRenameHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

void setStepHookForTesting(std::function<void(FileStep)> hook) {
    std::lock_guard lock(hookMutex);
    stepHook = std::move(hook);
}

QString newUuidString() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

namespace {

// Inside every temporary folder: who made it, as "<pid> <start time>" (the start time in clock
// ticks since boot, field 22 of /proc/<pid>/stat), so a reused process id is not taken for the
// owner.
const QString ownerRecordName = QStringLiteral(".kivo-owner");

QByteArray processStartTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = stat.readAll();
    // The command name (field 2) is in parentheses and may hold blanks: count after its end.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    return fields.size() > 19 ? fields[19] : QByteArray();
}

QByteArray ownerRecord() {
    const qint64 pid = ::getpid();
    return QByteArray::number(pid) + ' ' + processStartTime(pid);
}

// True when the record names a process that no longer runs.
bool ownerIsGone(const QByteArray& record) {
    const QList<QByteArray> parts = record.trimmed().split(' ');
    if (parts.size() != 2 || parts[1].isEmpty()) return false;
    bool ok = false;
    const qint64 pid = parts[0].toLongLong(&ok);
    if (!ok || pid <= 0) return false;
    const QByteArray startTime = processStartTime(pid);
    return startTime.isEmpty() || startTime != parts[1];
}

}  // namespace

TemporaryFolder::TemporaryFolder(const QString& prefix) {
    const QString path = QDir(QDir::tempPath()).filePath(prefix + newUuidString());
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0) {
        throw fileError(QStringLiteral("Could not create temporary folder"), path, errno);
    }
    path_ = path;
    // Without its owner record the folder would outlive a killed app; a folder that cannot
    // take one is no use for the files either.
    QFile record(filePath(ownerRecordName));
    if (!record.open(QIODevice::WriteOnly | QIODevice::NewOnly) || record.write(ownerRecord()) < 0) {
        const int error = errno;
        remove();
        throw fileError(QStringLiteral("Could not create temporary folder"), path, error ? error : EIO);
    }
}

int removeStaleTemporaryFolders() { return removeStaleTemporaryFolders(QDir::tempPath()); }

int removeStaleTemporaryFolders(const QString& parent) {
    int removed = 0;
    const QFileInfoList folders =
        QDir(parent).entryInfoList({QStringLiteral("kivo-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& folder : folders) {
        // Only our own folders: owned by this user, holding a record.
        if (folder.ownerId() != ::getuid()) continue;
        QFile record(QDir(folder.absoluteFilePath()).filePath(ownerRecordName));
        if (!record.open(QIODevice::ReadOnly)) continue;
        const QByteArray owner = record.read(64);
        record.close();
        if (!ownerIsGone(owner)) continue;
        if (QDir(folder.absoluteFilePath()).removeRecursively()) ++removed;
    }
    return removed;
}

namespace {

// The places for "<name>" of our own cache, in order of preference: the user's cache folder; the
// runtime folder; the system temporary folder (under a folder of this user's).
QStringList cacheFolderCandidates(const QString& name) {
    QStringList folders;
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    folders << cache + QStringLiteral("/kivo-video/") + name;
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) folders << runtime + QStringLiteral("/kivo-video/") + name;
    folders << QDir::tempPath() + QStringLiteral("/kivo-video-%1/").arg(::getuid()) + name;
    folders.removeDuplicates();
    return folders;
}

// Where the records of work files live: the cache folder first, which (unlike the runtime and
// temporary folders) outlives a power loss, as the work files beside the outputs do. A record goes
// to the first of them that takes it, and the start-up cleanup reads all of them.
QStringList partialRecordFolders() { return cacheFolderCandidates(QStringLiteral("partial-outputs")); }

// Makes `folder` and its missing parents (the new ones private to the user) and returns 0, or the
// errno of the step that failed.
int preparedRecordFolder(const QString& folder) {
    const QStringList parts = QDir::cleanPath(folder).split(u'/', Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += u'/' + part;
        const QByteArray p = QFile::encodeName(path);
        if (::mkdir(p.constData(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::stat(p.constData(), &st) != 0) return errno;
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            continue;
        }
        return errno;
    }
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool isPartialName(const QString& fileName) { return fileName.startsWith(u'.') && fileName.size() > 1; }

// A record's text: the owner, then the work path; a work folder's path ends with "/".
QByteArray recordText(const QString& workPath, bool folder) {
    return ownerRecord() + '\n' + QFile::encodeName(workPath) + (folder ? "/" : "");
}

// Writes a new record of `workPath` into the first record folder that takes it and returns the
// record's path. Throws naming the last folder tried and why it failed.
QString writeRecord(const QString& workPath, bool folder, const QStringList& folders) {
    QString failedFolder;
    int failure = EIO;
    for (const QString& place : folders) {
        if (const int err = preparedRecordFolder(place)) {
            failedFolder = place;
            failure = err;
            continue;
        }
        const QString path = QDir(place).filePath(newUuidString() + QStringLiteral(".record"));
        QFile record(path);
        if (record.open(QIODevice::WriteOnly | QIODevice::NewOnly) && record.write(recordText(workPath, folder)) >= 0 &&
            record.flush()) {
            return path;
        }
        failure = errno ? errno : EIO;
        failedFolder = place;
        record.close();
        ::unlink(QFile::encodeName(path).constData());
    }
    throw fileError(QStringLiteral("Could not record the work file in"), failedFolder, failure);
}

std::mutex recordFoldersMutex;
QStringList recordFoldersOverride;

QStringList recordFolders() {
    std::lock_guard lock(recordFoldersMutex);
    return recordFoldersOverride.isEmpty() ? partialRecordFolders() : recordFoldersOverride;
}

// Removes the work file or folder a stale record names; true when something was removed.
bool removeRecordedWork(const QString& recorded) {
    const bool folder = recorded.endsWith(u'/');
    const QString path = folder ? recorded.chopped(1) : recorded;
    if (!isPartialName(QFileInfo(path).fileName())) return false;
    if (!folder) return removeFile(path) == RemoveResult::removed;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return QDir(path).removeRecursively();
}

}  // namespace

QString workPathFor(const QString& finalPath, const QString& tag, const QString& extension) {
    const QFileInfo info(finalPath);
    const QString name = info.fileName();
    const QString ending = u'.' + tag + (extension.isEmpty() ? QString() : u'.' + extension);
    if (QFile::encodeName(name).size() > kMaxFileNameBytes) {
        throw fileError(QStringLiteral("The output name does not fit the file system:"), finalPath, ENAMETOOLONG);
    }
    QString work = QStringLiteral(".%1.%2").arg(name, newUuidString()) + ending;
    if (QFile::encodeName(work).size() > kMaxFileNameBytes) {
        // The output's name with more added would not fit: a short name, told apart by a hash of it.
        const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(name), QCryptographicHash::Sha1).toHex().left(12);
        work = QStringLiteral(".kivo-%1.%2").arg(QString::fromLatin1(hash), newUuidString()) + ending;
    }
    return QDir(info.absolutePath()).filePath(work);
}

WorkRecord::WorkRecord(const QString& workPath, Kind kind)
    : record_(writeRecord(workPath, kind == Kind::folder, recordFolders())) {}

WorkRecord::~WorkRecord() {
    if (!record_.isEmpty()) ::unlink(QFile::encodeName(record_).constData());
}

PartialOutput::PartialOutput(const QString& finalPath)
    : PartialOutput(finalPath, workPathFor(finalPath, QStringLiteral("partial"), QFileInfo(finalPath).suffix())) {}

PartialOutput::PartialOutput(const QString&, const QString& workPath) : path_(workPath), record_(workPath) {}

PartialOutput::~PartialOutput() { removeFile(path_); }

WorkFolder::WorkFolder(const QString& finalPath, const QString& tag)
    : path_(workPathFor(finalPath, tag)), record_(path_, WorkRecord::Kind::folder) {
    if (::mkdir(QFile::encodeName(path_).constData(), 0700) != 0) {
        throw fileError(QStringLiteral("Could not create the work folder"), path_, errno);
    }
}

WorkFolder::~WorkFolder() {
    struct stat st {};
    if (::lstat(QFile::encodeName(path_).constData(), &st) == 0 && S_ISDIR(st.st_mode)) QDir(path_).removeRecursively();
}

QString WorkFolder::filePath(const QString& name) const { return QDir(path_).filePath(name); }

int removeStalePartialOutputs() {
    int removed = 0;
    for (const QString& folder : recordFolders()) {
        const QFileInfoList records =
            QDir(folder).entryInfoList({QStringLiteral("*.record")}, QDir::Files | QDir::NoSymLinks);
        for (const QFileInfo& info : records) {
            QFile record(info.absoluteFilePath());
            if (!record.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = record.read(64 * 1024);
            record.close();
            const qsizetype lineEnd = text.indexOf('\n');
            if (lineEnd < 0 || !ownerIsGone(text.left(lineEnd))) continue;
            if (removeRecordedWork(QFile::decodeName(text.mid(lineEnd + 1)))) ++removed;
            ::unlink(QFile::encodeName(info.absoluteFilePath()).constData());
        }
    }
    return removed;
}

QStringList workRecordFolders() { return recordFolders(); }

QString writableCacheFolder(const QString& name) {
    const QStringList candidates = cacheFolderCandidates(name);
    int failure = EIO;
    for (const QString& folder : candidates) {
        failure = preparedRecordFolder(folder);
        if (failure == 0) return folder;
    }
    throw fileError(QStringLiteral("Could not make the cache folder"), candidates.back(), failure);
}

void setWorkRecordFoldersForTesting(const QStringList& folders) {
    std::lock_guard lock(recordFoldersMutex);
    recordFoldersOverride = folders;
}

TemporaryFolder::~TemporaryFolder() { remove(); }

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, QString())) {}

QString TemporaryFolder::filePath(const QString& name) const { return QDir(path_).filePath(name); }

void TemporaryFolder::remove() {
    if (path_.isEmpty()) return;
    // QDir::removeRecursively does not follow symlinks to folders; it removes the links.
    QDir(path_).removeRecursively();
    path_.clear();
}

}  // namespace kivo::FileOps
