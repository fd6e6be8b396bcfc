#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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

// ---- outputs beside the user's files -------------------------------------------------------
//
// The one place that decides how a finished output takes its place and what becomes of the file
// it was made from (copy, backup, overwrite). At every moment the source path holds either the
// untouched source or the whole finished output, never neither and never a mix; a backup never
// replaces an earlier backup.

// A hidden name beside `finalPath` for work in progress: workPathFor(finalPath, "partial"). Write
// there, check, then let placeOutput (or replaceAtomically) rename it into place.
QString partialPathFor(const QString& finalPath);

// Copies `source` to `destination` through a hidden file beside the destination and one rename:
// the destination is the old file or the whole copy, never a part. The copy takes the source's
// permission bits. Refuses a destination that is a folder or a symlink; on failure nothing new is
// left behind. Throws PlatformError(fileSystem).
void copyFile(const QString& source, const QString& destination);

enum class BackupMethod {
    // A second name for the source's data (a hard link; a copy where links are not possible).
    // Only for a source that is about to be replaced by a rename, which leaves the backup alone.
    link,
    // A copy of the bytes: for a source that stays where it is and may change later.
    copy,
};

// Keeps `source` in `folder` (created when missing) under the first free name of "<name>",
// "<base> 2.<ext>", "<base> 3.<ext>", ... (`name` is the source's file name unless given).
// Taking the name is race-free (link(2) or a no-replace rename): an existing file, even one that
// appears meanwhile, is never replaced. The source is not touched. Returns the backup's path.
// Throws PlatformError(fileSystem).
QString keepBackup(const QString& source, const QString& folder, BackupMethod method, const QString& name = {});

// The folder backups of `source` go to: "backup" beside it.
QString backupFolderFor(const QString& source);

// Replaces `target` (the user's file) by `replacement` with one rename, after giving the
// replacement the target's permission bits and, where permitted, its owner and group. Refuses a
// target that is a folder or a symlink. On failure the target is as it was and the replacement is
// left for the caller. Throws PlatformError(fileSystem).
void replaceKeepingAttributes(const QString& replacement, const QString& target);

struct OutputPlacement {
    QString finished;     // the new, checked file; empty or equal to destination: already in place
    QString source;       // the user's file the output was made from
    QString destination;  // where the finished file goes; the source's own path replaces the source
    bool backupSource = false;  // keep the source in backupFolderFor(source) under a free name first
    // Further files the output was made from (a join's other clips).
    QStringList alsoMadeFrom;
};

struct PlacedOutput {
    QString output;  // where the finished output now is
    QString backup;  // the backup's path, empty when none was made
};

// Applies an output policy: copy (destination beside the source), overwrite (destination is the
// source), backup (backupSource, with either destination). Order: the backup first (a link when
// the source is being replaced, else a copy), then one rename of the finished file; replacing
// the source keeps its permissions and owner. When a step fails, the backup this call made is
// removed again, the source is as it was, and the finished file is left for the caller to delete.
// An output at a new name (not the source's) takes the permission bits of a private source (one
// that neither group nor others may read) before it appears, and is recorded as written by the
// app (WrittenOutputs), so a later run may replace it.
PlacedOutput placeOutput(const OutputPlacement& placement);

// An output whose bytes are in memory (a sheet): written to a hidden file beside `output`,
// flushed, and placed as placeOutput does (copy policy).
void writeOutput(const QString& source, const QString& output, const QByteArray& bytes);

// The permission bits of the first private file of `sources` (one that neither group nor others
// may read), or -1 when none is private.
int privateModeOf(const QStringList& sources);

// The steps placeOutput and its helpers take, in order; for tests that fail each one in turn.
enum class FileStep {
    copy,        // copying bytes (copyFile, a backup by copy)
    backup,      // taking the backup's free name
    attributes,  // giving a replacement its target's permissions and owner
    rename,      // the one rename that puts a file in its place
};
// Tests: called right before each step; throwing from it makes that step fail. Empty to stop.
void setStepHookForTesting(std::function<void(FileStep)> hook);

// The longest file name the file systems we write to take, in bytes.
inline constexpr qsizetype kMaxFileNameBytes = 255;

// A hidden work name beside `finalPath`: ".<name>.<UUID>.<tag>", then "." and `extension` when
// given. When that would be longer than a file name may be, a short one instead:
// ".kivo-<hash of the name>.<UUID>.<tag>[.<extension>]". Throws PlatformError(fileSystem) with
// "File name too long" when the final name itself does not fit.
QString workPathFor(const QString& finalPath, const QString& tag, const QString& extension = {});

// A record of a work file or folder and of the process it belongs to, kept while the object
// lives, so a run killed before it could clean up (kill -9, power loss) has its work removed at
// the next start (removeStalePartialOutputs). The record goes into the user's cache folder, or,
// when that cannot be written, the runtime folder, then the system temporary folder. Throws
// PlatformError(fileSystem) naming the folder and the cause when none of them takes it. Only
// hidden names are ever removed from a record.
class WorkRecord {
public:
    enum class Kind { file, folder };
    explicit WorkRecord(const QString& workPath, Kind kind = Kind::file);
    ~WorkRecord();
    WorkRecord(const WorkRecord&) = delete;
    WorkRecord& operator=(const WorkRecord&) = delete;

private:
    QString record_;
};

// A work file beside a final output, for an output that must appear only when finished: the
// engine writes to path(), checks it, then renames it into place (placeOutput,
// replaceAtomically). Its name is workPathFor(finalPath, "partial", the final name's extension),
// so tools that pick the format by the extension still write the right one. It is recorded
// (WorkRecord) while it exists. The destructor removes the work file when it is still there (a
// failed or cancelled run), and the record. Throws PlatformError(fileSystem) when the record
// cannot be written or the final name does not fit.
class PartialOutput {
public:
    explicit PartialOutput(const QString& finalPath);
    // A work file of a name the engine chose (hidden, beside the final output).
    PartialOutput(const QString& finalPath, const QString& workPath);
    ~PartialOutput();
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    const QString& path() const { return path_; }

private:
    QString path_;
    WorkRecord record_;
};

// A hidden work folder beside a final output (workPathFor(finalPath, tag)), recorded like a
// PartialOutput and removed with everything in it when the object is destroyed.
class WorkFolder {
public:
    WorkFolder(const QString& finalPath, const QString& tag);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const QString& path() const { return path_; }
    QString filePath(const QString& name) const;

private:
    QString path_;
    WorkRecord record_;
};

// Removes the work files and folders of records whose owning process is gone, and their records,
// in every folder records go to. Work of live processes is left alone; only hidden names are
// removed. Returns how many were removed. Call once at start.
int removeStalePartialOutputs();

// "<name>" in our own cache: "<user cache>/kivo-video/<name>", or, when that cannot be made or
// written, the same in the runtime folder, then in the system temporary folder. New folders are
// private to the user. Throws PlatformError(fileSystem) naming the last folder and the cause.
QString writableCacheFolder(const QString& name);

// The folders records go to, in order (tests).
QStringList workRecordFolders();
// Tests: records go to these folders instead (empty: the usual ones).
void setWorkRecordFoldersForTesting(const QStringList& folders);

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
