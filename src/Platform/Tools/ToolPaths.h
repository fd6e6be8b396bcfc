#pragma once

// Where the external ffmpeg and ffprobe tools are found, and the record that carries them.
//
// The search is the same for every engine and lives only here: the first executable file of
// that name in "/opt/homebrew/bin", "/usr/local/bin" and "/usr/bin", in this order; the search
// path of the environment is never consulted. Every call looks anew.

#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

// The located executables (absolute paths), stored as given.
struct ToolPaths {
    QString ffmpeg;
    QString ffprobe;

    friend bool operator==(const ToolPaths&, const ToolPaths&) = default;
};

namespace ToolLookup {

// The folders searched, in order.
QStringList searchFolders();

// The first executable regular file (a symlink to one counts) named `toolName` in the folders;
// none when there is none.
std::optional<QString> find(const QString& toolName);
std::optional<QString> ffmpeg();
std::optional<QString> ffprobe();

// ffmpeg (required), then ffprobe from the folders or, failing those, the file "ffprobe"
// beside the chosen ffmpeg. Throws VideoProcessingError(exportFailed) when either is missing.
ToolPaths locateToolPaths();

// Test hook: while it is on, every in-process route that an ffmpeg route backs up refuses to run
// (and the join does not fall back from its ffmpeg routes to the in-process export), so a test
// can make each engine meet the ffmpeg it finds (a fake one, see ScopedSearchFoldersForTesting).
// On in a process started with KIVOVIDEO_TEST_FFMPEG_ROUTES_ONLY=1 (read once, here only), or
// within a ScopedFFmpegRoutesOnlyForTesting. Never on in normal use.
bool ffmpegRoutesOnlyForTesting();
// The first step of such an in-process route: throws when the hook is on.
void refuseInProcessRouteForTesting();

class ScopedFFmpegRoutesOnlyForTesting {
public:
    ScopedFFmpegRoutesOnlyForTesting();
    ~ScopedFFmpegRoutesOnlyForTesting();
    ScopedFFmpegRoutesOnlyForTesting(const ScopedFFmpegRoutesOnlyForTesting&) = delete;
    ScopedFFmpegRoutesOnlyForTesting& operator=(const ScopedFFmpegRoutesOnlyForTesting&) = delete;
};

// Tests: search `folders` instead of the standard list until the scope ends.
class ScopedSearchFoldersForTesting {
public:
    explicit ScopedSearchFoldersForTesting(QStringList folders);
    ~ScopedSearchFoldersForTesting();
    ScopedSearchFoldersForTesting(const ScopedSearchFoldersForTesting&) = delete;
    ScopedSearchFoldersForTesting& operator=(const ScopedSearchFoldersForTesting&) = delete;

private:
    std::optional<QStringList> previous_;
};

}  // namespace ToolLookup

// The join engine's lookups: the located path, or none when missing.
namespace VideoJoiner {
std::optional<QString> ffmpegBinaryPath();
std::optional<QString> ffprobeBinaryPath();
}  // namespace VideoJoiner

}  // namespace kivo
