// The outputs this run of the app wrote, kept in memory: each path with the size, modification
// time and inode it had when written, so a file changed or replaced since no longer matches.

#include "Platform/Foundation/WrittenOutputs.h"

#include "Platform/Foundation/FileOps.h"

#include <QFile>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace kivo::WrittenOutputs {

namespace {

struct Identity {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identityOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Identity{static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                    static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
}

std::mutex& recordsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<QString, Identity>& records() {
    static std::map<QString, Identity> written;
    return written;
}

}  // namespace

void record(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    const std::optional<Identity> identity = identityOf(key);
    std::lock_guard lock(recordsMutex());
    if (identity) {
        records()[key] = *identity;
    } else {
        records().erase(key);
    }
}

bool wasWrittenByApp(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    const std::optional<Identity> identity = identityOf(key);
    if (!identity) return false;
    std::lock_guard lock(recordsMutex());
    const auto found = records().find(key);
    return found != records().end() && found->second == *identity;
}

void forget(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    std::lock_guard lock(recordsMutex());
    records().erase(key);
}

}  // namespace kivo::WrittenOutputs
