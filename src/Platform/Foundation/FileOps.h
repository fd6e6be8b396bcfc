#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace kivo::FileOps {

// The absolute, cleaned form of a path ("." and ".." resolved, no trailing slash); symlinks are
// not resolved. Two paths name the same file when their standardized forms are equal.
QString standardizedPath(const QString& path);

enum class RemoveResult {
    removed,  // a regular file was there and is gone
    absent,   // nothing was there
    refused,  // a folder, a symlink or something else that is not a plain file: left alone
    failed,   // a plain file that could not be removed
};

// Removes a regular file. Never removes a folder and never acts through (or on) a symlink.
RemoveResult removeFile(const QString& path);
// removeFile, for cleanup sites that only care that no plain file is left: true unless a plain
// file is still there.
bool removeFileIfPresent(const QString& path);

// True when `path` is a regular file (not a symlink to one).
bool isRegularFile(const QString& path);

// Replaces `target` by `candidate` with one rename(2) in the same folder: afterwards the target
// is either the old file or the whole candidate, never a mix. Throws kivo::Error when the rename
// fails (the target stays as it was; the candidate is left for the caller to delete). Refuses a
// target that is a folder or a symlink.
void replaceAtomically(const QString& candidate, const QString& target);

// Writes bytes to a temporary file beside `target`, flushes it to disk and renames it over the
// target. On any failure the target is untouched and the temporary file is removed.
void writeFileAtomically(const QString& target, const QByteArray& bytes);

// Tests: called right before the rename of replaceAtomically / writeFileAtomically; throwing
// from it simulates an interruption.
void setBeforeRenameHookForTesting(std::function<void()> hook);

// A folder "kivo-<module>-<purpose>-<UUID>" under the system temporary folder, removed with
// everything in it when the object is destroyed (every exit path) unless released.
class TemporaryFolder {
public:
    // prefix is "kivo-join-concat-" style: module and purpose, with the trailing dash.
    explicit TemporaryFolder(const QString& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    TemporaryFolder(TemporaryFolder&& other) noexcept;

    const QString& path() const { return path_; }
    QString filePath(const QString& name) const;
    // Removes the folder now (idempotent).
    void remove();

private:
    QString path_;
};

// Removes the folders that TemporaryFolder made in the system temporary folder for processes
// that are gone (killed before they could clean up). Folders of live processes, and folders
// without an owner record, are left alone. Returns how many were removed. Call once at start.
int removeStaleTemporaryFolders();
// Same, in another folder (tests).
int removeStaleTemporaryFolders(const QString& parent);

// A new upper-case UUID without braces ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
QString newUuidString();

}  // namespace kivo::FileOps
