#include "Platform/Media/LibavInput.h"

#include "Platform/Media/LibavStreams.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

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

InputFile InputFile::open(const QString& path) {
    InputFile file = openAsStored(path);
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

InputFile InputFile::openAsStored(const QString& path) {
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
    const QByteArray url = fileUrl(path);
    // On failure avformat_open_input frees the context.
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, inout(options));
    const QByteArray context = QStringLiteral("Cannot open media file \u201c%1\u201d").arg(name).toUtf8();
    file.check(opened, context.constData(), path);
    file.impl_->context.reset(raw);

    file.check(avformat_find_stream_info(raw, nullptr), context.constData(), path);
    return file;
}

}  // namespace kivo::libav
