#include "Platform/Foundation/FileOps.h"

#include "Platform/Foundation/Error.h"

#include <QDir>
#include <QFileInfo>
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

void runBeforeRenameHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = beforeRenameHook;
    }
    if (hook) hook();
}

Error fileError(const QString& what, const QString& path, int err) {
    return Error(QStringLiteral("NSPOSIXErrorDomain"), err,
                 QStringLiteral("%1 \u201c%2\u201d: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}
}  // namespace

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
    runBeforeRenameHook();
    if (::rename(from.constData(), to.constData()) != 0) {
        throw fileError(QStringLiteral("Could not replace"), target, errno);
    }
}

void writeFileAtomically(const QString& target, const QByteArray& bytes) {
    const QFileInfo info(target);
    const QString temp = info.absoluteDir().filePath(QStringLiteral(".%1.%2.tmp").arg(info.fileName(), newUuidString()));
    const QByteArray tempPath = QFile::encodeName(temp);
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
    try {
        replaceAtomically(temp, target);
    } catch (...) {
        ::unlink(tempPath.constData());
        throw;
    }
}

void setBeforeRenameHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

QString newUuidString() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

TemporaryFolder::TemporaryFolder(const QString& prefix) {
    const QString path = QDir(QDir::tempPath()).filePath(prefix + newUuidString());
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0) {
        throw fileError(QStringLiteral("Could not create temporary folder"), path, errno);
    }
    path_ = path;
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
