#include "Platform/Foundation/WrittenOutputs.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace kivo::WrittenOutputs {

namespace {

// Beyond this many entries the oldest go first (entries of files still in place included).
constexpr qsizetype kMaxEntries = 5000;
// A record file larger than this is not read (taken as empty).
constexpr qint64 kMaxRecordBytes = 16 * 1024 * 1024;

struct Identity {
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    bool operator==(const Identity&) const = default;
};

struct Entry {
    QString path;
    Identity identity;
};

std::mutex recordMutex;

// What is at `path` now: a plain file's identity, or none (missing, a folder, a symlink).
std::optional<Identity> identityOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    quint64(st.st_ino)};
}

// The entries of the record file, oldest first; none when it is missing, unreadable or damaged
// (an entry that cannot be read is left out).
std::vector<Entry> load() {
    QFile file(recordFilePath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes) return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    std::vector<Entry> entries;
    for (const QJsonValue& value : document.object().value(QStringLiteral("outputs")).toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.path = object.value(QStringLiteral("path")).toString();
        bool sizeOk = false, timeOk = false, inodeOk = false;
        entry.identity.size = object.value(QStringLiteral("size")).toString().toLongLong(&sizeOk);
        entry.identity.mtimeNs = object.value(QStringLiteral("mtimeNs")).toString().toLongLong(&timeOk);
        entry.identity.inode = object.value(QStringLiteral("inode")).toString().toULongLong(&inodeOk);
        if (entry.path.isEmpty() || !sizeOk || !timeOk || !inodeOk) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Writes `entries`, keeping only those whose file still matches (and at most kMaxEntries, the
// newest). A failure is logged: the output itself stands, it is only not known as the app's.
void save(std::vector<Entry> entries) {
    std::erase_if(entries, [](const Entry& entry) { return identityOf(entry.path) != entry.identity; });
    if (qsizetype(entries.size()) > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    QJsonArray outputs;
    for (const Entry& entry : entries) {
        outputs.append(QJsonObject{{QStringLiteral("path"), entry.path},
                                   {QStringLiteral("size"), QString::number(entry.identity.size)},
                                   {QStringLiteral("mtimeNs"), QString::number(entry.identity.mtimeNs)},
                                   {QStringLiteral("inode"), QString::number(entry.identity.inode)}});
    }
    const QJsonDocument document(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("outputs"), outputs}});
    const QString target = recordFilePath();
    try {
        const QString folder = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(folder)) {
            throw PlatformError(PlatformErrorCode::fileSystem, QStringLiteral("Could not create \u201c%1\u201d").arg(folder));
        }
        FileOps::writeFileAtomically(target, document.toJson(QJsonDocument::Compact));
    } catch (const std::exception& error) {
        Log::system(lcSystem(), QStringLiteral("could not keep the record of written outputs: ") + describe(error));
    }
}

}  // namespace

QString recordFilePath() {
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/kivo-video/written-outputs.json");
}

void record(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    const std::optional<Identity> identity = identityOf(key);
    if (!identity) return;
    std::lock_guard lock(recordMutex);
    std::vector<Entry> entries = load();
    std::erase_if(entries, [&](const Entry& entry) { return entry.path == key; });
    entries.push_back({key, *identity});
    save(std::move(entries));
}

bool wasWrittenByApp(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    const std::optional<Identity> identity = identityOf(key);
    if (!identity) return false;
    std::lock_guard lock(recordMutex);
    const std::vector<Entry> entries = load();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return entry.path == key && entry.identity == *identity; });
}

void forget(const QString& path) {
    const QString key = FileOps::standardizedPath(path);
    std::lock_guard lock(recordMutex);
    std::vector<Entry> entries = load();
    const auto before = entries.size();
    std::erase_if(entries, [&](const Entry& entry) { return entry.path == key; });
    if (entries.size() != before) save(std::move(entries));
}

}  // namespace kivo::WrittenOutputs
