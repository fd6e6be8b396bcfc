#pragma once

// An input file opened with libavformat whose blocking reads can be broken off by a task's
// cancellation flag (through the format context's interrupt callback).

#include "Platform/Foundation/Task.h"
#include "Platform/Media/Libav.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::libav {

// What tells one state of a file from another: where it is, which file it is, how large it is
// and when it or its inode last changed. Facts read from a file hold for its later reads while
// its state stays the same.
struct FileState {
    QByteArray path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileState&) const = default;

    // The state of the file at `path` now; none when it cannot be read.
    static std::optional<FileState> of(const QString& path);
};

// Facts read from files, kept for later reads of the same files while their state stays the same;
// the newest `capacity` files are kept. Thread-safe.
template <typename T>
class KnownFiles {
public:
    explicit KnownFiles(std::size_t capacity) : capacity_(capacity) {}

    std::optional<T> find(const FileState& state) {
        std::lock_guard lock(mutex_);
        for (const auto& [known, facts] : entries_) {
            if (known == state) return facts;
        }
        return std::nullopt;
    }

    void keep(const FileState& state, T facts) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first.path == state.path; });
        entries_.emplace_front(state, std::move(facts));
        if (entries_.size() > capacity_) entries_.pop_back();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<std::pair<FileState, T>> entries_;
};

class InputFile {
public:
    // Opens `path` (a local file; only the file protocol is allowed, so a crafted playlist
    // cannot make libavformat reach other protocols) and reads its stream information. The read
    // watches the current task's cancellation flag. Throws CancellationError when it is set
    // during the open, kivo::Error with a clear message otherwise.
    // A file whose container states no length (lengthUnstated: a live recording) is given the
    // one its picture's and sound's packets reach (packetsEnd, read on a second handle) as the
    // context's duration, as libavformat itself finds one from the tail of other such files
    // (FLV, Ogg, MPEG-TS): every reader then takes that length. It stays unknown when no packet
    // can be read. The length found is kept for later opens of the same file while it stays
    // unchanged (the same file at the same path, of the same size and time of change). So is
    // what the search for a movie's stream information (its coding details, rates and start)
    // found: only its first open decodes its first packets.
    static InputFile open(const QString& path);
    // How a handle will read its file: through it, or a few bytes in many places (one stream's
    // packets read from between another's), where each read from the file takes a small block
    // rather than a buffer's worth.
    enum class Reading { through, inPlaces };
    static InputFile open(const QString& path, Reading reading);
    // How many times open() has read a file's tail for its length in this process (a measure for
    // tests).
    static std::uint64_t tailMeasurements();
    // How many times an open has searched a file's packets for its stream information in this
    // process (a movie's later opens take what its first search found, while it stays unchanged).
    static std::uint64_t streamInfoSearches();

    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    ~InputFile();

    AVFormatContext* get() const;
    AVFormatContext* operator->() const { return get(); }

    // Watch another flag from now on (the task that reads next). Call on the reading thread.
    void watch(std::shared_ptr<CancellationState> cancellation);
    // Watch the current task's flag.
    void watchCurrentTask() { watch(Task::currentCancellation()); }

    // When result < 0: throws CancellationError if the watched flag is set, LibavError otherwise.
    int check(int result, const char* context) const;
    // As check(), with `path` named in the error's cause.
    int check(int result, const char* context, const QString& path) const;
    bool isCancelled() const;

private:
    InputFile();
    // open() without finding a length the container does not state.
    static InputFile openAsStored(const QString& path, Reading reading = Reading::through);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The path as libavformat should be given it: an absolute "file:" URL in the file system's
// encoding, so no part of a file name is taken for a protocol or an option.
QByteArray fileUrl(const QString& path);

}  // namespace kivo::libav
