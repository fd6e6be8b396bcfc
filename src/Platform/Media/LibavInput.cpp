#include "Platform/Media/LibavInput.h"

#include "Platform/Media/LibavStreams.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <optional>

namespace kivo::libav {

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

InputFile InputFile::open(const QString& path) {
    InputFile file = openAsStored(path);
    AVFormatContext* format = file.get();
    if (!lengthUnstated(format)) return file;
    std::optional<double> end;
    {
        const InputFile measured = openAsStored(path);
        end = packetsEnd(measured.get(), {firstStream(measured.get(), AVMEDIA_TYPE_VIDEO),
                                          firstStream(measured.get(), AVMEDIA_TYPE_AUDIO)});
        if (measured.isCancelled()) throw CancellationError();
    }
    // The duration counts from the file's start time; the packets' end from its presentation origin.
    const double start = format->start_time != AV_NOPTS_VALUE ? static_cast<double>(format->start_time) / AV_TIME_BASE : 0;
    const double length = end ? *end + presentationOrigin(format) - start : 0;
    if (length > 0) format->duration = static_cast<int64_t>(std::llround(length * AV_TIME_BASE));
    return file;
}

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
