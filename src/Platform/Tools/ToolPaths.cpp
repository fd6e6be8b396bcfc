/*
 * Finds command-line tools by checking a list of folders on disk, and turns the ffmpeg and ffprobe
 * hits into one record or an exception. Every lookup by name goes through find(), which asks
 * searchFolders() for its list, so replacing that list redirects them all. Two pieces of
 * process-wide state steer the results: the optional replacement list, guarded by a mutex, and an
 * atomic count that switches in-process routes off while it is above zero.
 */
#include "Platform/Tools/ToolPaths.h"

#include "Platform/Foundation/VideoErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include <unistd.h>

namespace kivo {

namespace ToolLookup {

namespace {

// Held only while the list is copied or swapped, not during the file checks.
std::mutex overrideMutex;
// Unset means the standard folders; a set but empty list means no folders, so every lookup fails.
std::optional<QStringList> overrideFolders;

// An executable regular file; a folder with the execute bit is not a tool.
bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile()) return false;
    return ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

}  // namespace

QStringList searchFolders() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideFolders) return *overrideFolders;
    }
    return {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
}

std::optional<QString> find(const QString& toolName) {
    for (const QString& folder : searchFolders()) {
        const QString path = QDir(folder).filePath(toolName);
        if (isExecutableFile(path)) return path;
    }
    return std::nullopt;
}

std::optional<QString> ffmpeg() { return find(QStringLiteral("ffmpeg")); }
std::optional<QString> ffprobe() { return find(QStringLiteral("ffprobe")); }

ToolPaths locateToolPaths() {
    const std::optional<QString> ffmpegPath = ffmpeg();
    if (!ffmpegPath) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));
    // Searched independently of ffmpeg, so the pair may be mixed: ffmpeg from /opt/homebrew/bin
    // with ffprobe from /usr/bin.
    std::optional<QString> ffprobePath = ffprobe();
    if (!ffprobePath) {
        const QString beside = QFileInfo(*ffmpegPath).dir().filePath(QStringLiteral("ffprobe"));
        if (isExecutableFile(beside)) ffprobePath = beside;
    }
    if (!ffprobePath) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, QStringLiteral("ffprobe was not found"));
    return ToolPaths{*ffmpegPath, *ffprobePath};
}

namespace {
// Scopes that turned the hook on; the environment counts as one for the whole process.
std::atomic<int>& ffmpegRoutesOnlyCount() {
    // Initialised once, on first use. With the variable at 1 the count starts at 1, so a scope
    // takes it to 2 and back to 1 and the hook stays on.
    static std::atomic<int> count{qEnvironmentVariableIntValue("KIVOVIDEO_TEST_FFMPEG_ROUTES_ONLY") == 1 ? 1 : 0};
    return count;
}
}  // namespace

bool ffmpegRoutesOnlyForTesting() { return ffmpegRoutesOnlyCount().load() > 0; }

ScopedFFmpegRoutesOnlyForTesting::ScopedFFmpegRoutesOnlyForTesting() { ++ffmpegRoutesOnlyCount(); }
ScopedFFmpegRoutesOnlyForTesting::~ScopedFFmpegRoutesOnlyForTesting() { --ffmpegRoutesOnlyCount(); }

void refuseInProcessRouteForTesting() {
    if (!ffmpegRoutesOnlyForTesting()) return;
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               QStringLiteral("in-process routes are off (KIVOVIDEO_TEST_FFMPEG_ROUTES_ONLY)"));
}

ScopedSearchFoldersForTesting::ScopedSearchFoldersForTesting(QStringList folders) {
    std::lock_guard lock(overrideMutex);
    // Keeping the previous value lets scopes nest, provided they end in reverse order of creation.
    previous_ = overrideFolders;
    overrideFolders = std::move(folders);
}

ScopedSearchFoldersForTesting::~ScopedSearchFoldersForTesting() {
    std::lock_guard lock(overrideMutex);
    overrideFolders = previous_;
}

}  // namespace ToolLookup

namespace VideoJoiner {
std::optional<QString> ffmpegBinaryPath() { return ToolLookup::ffmpeg(); }
std::optional<QString> ffprobeBinaryPath() { return ToolLookup::ffprobe(); }
}  // namespace VideoJoiner

}  // namespace kivo
