#include "Platform/Media/LibavInput.h"

#include "Platform/Media/LibavStreams.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::libav {

namespace {

// The lengths measured from the tails of files that state none, kept for the files' later opens
// while they stay as they were: a sheet opens its file a dozen times, and each tail read costs
// opens and reads of its own.
KnownFiles<std::optional<double>>& measuredLengths() {
    static KnownFiles<std::optional<double>> lengths(32);
    return lengths;
}

std::atomic<std::uint64_t> tailReads{0};

// Where the picture's and sound's packets of the file at `path` end (packetsEnd), read on a
// handle of its own, or as read before from the same file unchanged.
std::optional<double> measuredEnd(const QString& path, const std::function<InputFile()>& openAsStored) {
    const std::optional<FileState> before = FileState::of(path);
    if (before) {
        if (const auto known = measuredLengths().find(*before)) return *known;
    }
    std::optional<double> end;
    {
        const InputFile measured = openAsStored();
        tailReads.fetch_add(1, std::memory_order_relaxed);
        end = packetsEnd(measured.get(), {firstStream(measured.get(), AVMEDIA_TYPE_VIDEO),
                                          firstStream(measured.get(), AVMEDIA_TYPE_AUDIO)});
        if (measured.isCancelled()) throw CancellationError();
    }
    // A file that changed while it was read (a recording still being written) is measured anew.
    if (before && FileState::of(path) == before) measuredLengths().keep(*before, end);
    return end;
}

// What finding a movie's stream information adds to what its header states: the coding details
// its decoders read from the first packets (pixel format, profile, frame size of the sound...),
// the rates and the container's start and bit rate. Kept per file state, so the later opens of
// an unchanged file read its header alone (a join or a sheet opens each clip a dozen times, and
// each search decodes the first pictures again).
struct StreamFacts {
    struct Stream {
        AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
        AVCodecID codec = AV_CODEC_ID_NONE;
        AVRational timeBase{0, 1};
        std::shared_ptr<AVCodecParameters> parameters;
        std::int64_t start = AV_NOPTS_VALUE;
        std::int64_t duration = AV_NOPTS_VALUE;
        std::int64_t frames = 0;
        AVRational realRate{0, 1};
        AVRational averageRate{0, 1};
        AVRational aspect{0, 1};
    };
    const AVInputFormat* format = nullptr;
    std::int64_t start = AV_NOPTS_VALUE;
    std::int64_t duration = AV_NOPTS_VALUE;
    std::int64_t bitRate = 0;
    AVDurationEstimationMethod durationMethod = AVFMT_DURATION_FROM_PTS;
    std::vector<Stream> streams;
};

// Only a movie's header holds every stream and packet table it has: its later opens can take
// what one search found. (Streams that appear as packets are read, fragments and parsed
// packets can tell another search something new.)
bool headerTellsAll(const AVFormatContext* format) {
    return isMovie(format) && !(format->ctx_flags & AVFMTCTX_NOHEADER);
}

std::shared_ptr<const StreamFacts> streamFactsOf(const AVFormatContext* format) {
    auto facts = std::make_shared<StreamFacts>();
    facts->format = format->iformat;
    facts->start = format->start_time;
    facts->duration = format->duration;
    facts->bitRate = format->bit_rate;
    facts->durationMethod = format->duration_estimation_method;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        StreamFacts::Stream kept;
        kept.type = stream->codecpar->codec_type;
        kept.codec = stream->codecpar->codec_id;
        kept.timeBase = stream->time_base;
        kept.parameters = std::shared_ptr<AVCodecParameters>(avcodec_parameters_alloc(),
                                                             [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
        if (!kept.parameters || avcodec_parameters_copy(kept.parameters.get(), stream->codecpar) < 0) return nullptr;
        kept.start = stream->start_time;
        kept.duration = stream->duration;
        kept.frames = stream->nb_frames;
        kept.realRate = stream->r_frame_rate;
        kept.averageRate = stream->avg_frame_rate;
        kept.aspect = stream->sample_aspect_ratio;
        facts->streams.push_back(std::move(kept));
    }
    return facts;
}

// Gives a freshly opened `format` the facts found for the same file before; false (nothing
// changed) when its header does not list the same streams.
bool applyStreamFacts(const StreamFacts& facts, AVFormatContext* format) {
    if (format->iformat != facts.format || format->nb_streams != facts.streams.size()) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const StreamFacts::Stream& kept = facts.streams[i];
        if (stream->codecpar->codec_type != kept.type || stream->codecpar->codec_id != kept.codec ||
            av_cmp_q(stream->time_base, kept.timeBase) != 0) {
            return false;
        }
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        const StreamFacts::Stream& kept = facts.streams[i];
        if (avcodec_parameters_copy(stream->codecpar, kept.parameters.get()) < 0) {
            throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_parameters_copy"));
        }
        stream->start_time = kept.start;
        stream->duration = kept.duration;
        stream->nb_frames = kept.frames;
        stream->r_frame_rate = kept.realRate;
        stream->avg_frame_rate = kept.averageRate;
        stream->sample_aspect_ratio = kept.aspect;
    }
    format->start_time = facts.start;
    format->duration = facts.duration;
    format->bit_rate = facts.bitRate;
    format->duration_estimation_method = facts.durationMethod;
    return true;
}

// The stream facts of files searched in this process, the newest 64. A file being searched on one
// thread is waited for by the others that open it meanwhile (the reads of a join open each clip
// on several threads at once), so each state of a file is searched once.
class SearchedFiles {
public:
    // The facts known for `state`; none when the caller is to search the file itself, and then
    // must settle() the state, with or without facts, on every way out.
    std::shared_ptr<const StreamFacts> findOrClaim(const FileState& state) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (std::optional<std::shared_ptr<const StreamFacts>> known = searched_.find(state)) return *known;
            if (std::find(searching_.begin(), searching_.end(), state) == searching_.end()) {
                searching_.push_back(state);
                return nullptr;
            }
            // A cancelled open stops waiting; the search itself ends when its reader's does.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            lock.unlock();
            Task::checkCancellation();
            lock.lock();
        }
    }

    void settle(const FileState& state, std::shared_ptr<const StreamFacts> facts) {
        {
            std::lock_guard lock(mutex_);
            std::erase(searching_, state);
            if (facts) searched_.keep(state, std::move(facts));
        }
        changed_.notify_all();
    }

private:
    // Both only under mutex_, so a file is never found unsearched and unclaimed between the two.
    KnownFiles<std::shared_ptr<const StreamFacts>> searched_{64};
    std::vector<FileState> searching_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

SearchedFiles& searchedFiles() {
    static SearchedFiles files;
    return files;
}

std::atomic<std::uint64_t> streamSearches{0};

}  // namespace

struct InputFile::Impl {
    InputFormatPtr context;
    std::shared_ptr<CancellationState> cancellation;

    static int interrupt(void* opaque) {
        const auto* impl = static_cast<const Impl*>(opaque);
        return impl->cancellation && impl->cancellation->isCancelled() ? 1 : 0;
    }
};

QByteArray fileUrl(const QString& path) {
    return QByteArrayLiteral("file:") + QFile::encodeName(QFileInfo(path).absoluteFilePath());
}

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

AVFormatContext* InputFile::get() const { return impl_->context.get(); }

void InputFile::watch(std::shared_ptr<CancellationState> cancellation) { impl_->cancellation = std::move(cancellation); }

bool InputFile::isCancelled() const { return impl_->cancellation && impl_->cancellation->isCancelled(); }

int InputFile::check(int result, const char* context) const {
    if (result >= 0) return result;
    if (isCancelled()) throw CancellationError();
    throw LibavError(result, QString::fromUtf8(context));
}

int InputFile::check(int result, const char* context, const QString& path) const {
    if (result >= 0) return result;
    if (isCancelled()) throw CancellationError();
    throw LibavError::readingFile(result, QString::fromUtf8(context), path);
}

std::optional<FileState> FileState::of(const QString& path) {
    FileState state;
    state.path = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat info {};
    if (::stat(state.path.constData(), &info) != 0) return std::nullopt;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = info.st_size;
    state.modifiedSeconds = info.st_mtim.tv_sec;
    state.modifiedNanoseconds = info.st_mtim.tv_nsec;
    state.changedSeconds = info.st_ctim.tv_sec;
    state.changedNanoseconds = info.st_ctim.tv_nsec;
    return state;
}

InputFile InputFile::open(const QString& path) { return open(path, Reading::through); }

InputFile InputFile::open(const QString& path, Reading reading) {
    InputFile file = openAsStored(path, reading);
    AVFormatContext* format = file.get();
    if (!lengthUnstated(format)) return file;
    const std::optional<double> end = measuredEnd(path, [&path] { return openAsStored(path); });
    // The duration counts from the file's start time; the packets' end from its presentation origin.
    const double start = format->start_time != AV_NOPTS_VALUE ? static_cast<double>(format->start_time) / AV_TIME_BASE : 0;
    const double length = end ? *end + presentationOrigin(format) - start : 0;
    if (length > 0) format->duration = static_cast<int64_t>(std::llround(length * AV_TIME_BASE));
    return file;
}

std::uint64_t InputFile::tailMeasurements() { return tailReads.load(std::memory_order_relaxed); }

std::uint64_t InputFile::streamInfoSearches() { return streamSearches.load(std::memory_order_relaxed); }

InputFile InputFile::openAsStored(const QString& path, Reading reading) {
    InputFile file;
    file.watchCurrentTask();
    Task::checkCancellation();

    const QString name = QFileInfo(path).fileName();
    if (path.isEmpty()) throw PlatformError(PlatformErrorCode::noMediaFile, QStringLiteral("No media file was given."));
    if (!QFileInfo(path).isFile()) {
        throw PlatformError(PlatformErrorCode::noMediaFile,
                    QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened because there is no such file.").arg(name));
    }

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avformat_alloc_context"));
    raw->interrupt_callback.callback = &Impl::interrupt;
    raw->interrupt_callback.opaque = file.impl_.get();

    DictionaryPtr options;
    av_dict_set(inout(options), "protocol_whitelist", "file", 0);
    // A packet of a few hundred bytes between others costs one small read, not 32 KB copied.
    if (reading == Reading::inPlaces) av_dict_set(inout(options), "blocksize", "4096", 0);
    const QByteArray url = fileUrl(path);
    // The file's state as its header is read.
    const std::optional<FileState> stated = FileState::of(path);
    // On failure avformat_open_input frees the context.
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, inout(options));
    const QByteArray context = QStringLiteral("Cannot open media file \u201c%1\u201d").arg(name).toUtf8();
    file.check(opened, context.constData(), path);
    file.impl_->context.reset(raw);

    const std::optional<FileState> before = headerTellsAll(raw) ? stated : std::nullopt;
    if (!before) {
        streamSearches.fetch_add(1, std::memory_order_relaxed);
        file.check(avformat_find_stream_info(raw, nullptr), context.constData(), path);
        return file;
    }
    std::shared_ptr<const StreamFacts> known = searchedFiles().findOrClaim(*before);
    if (known && applyStreamFacts(*known, raw)) return file;
    // This thread searches the file (or searches it again: its header no longer matches).
    std::shared_ptr<const StreamFacts> found;
    struct Settle {
        const FileState& state;
        std::shared_ptr<const StreamFacts>& found;
        bool claimed;
        ~Settle() {
            if (claimed) searchedFiles().settle(state, found);
        }
    } settle{*before, found, known == nullptr};
    streamSearches.fetch_add(1, std::memory_order_relaxed);
    file.check(avformat_find_stream_info(raw, nullptr), context.constData(), path);
    // A file that changed while it was read (a recording still being written) is searched anew.
    if (settle.claimed && FileState::of(path) == before) found = streamFactsOf(raw);
    return file;
}

}  // namespace kivo::libav
