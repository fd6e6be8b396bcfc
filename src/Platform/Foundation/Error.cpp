#include "Platform/Foundation/Error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace kivo {

Error::Error(QString domain, int code, QString message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {
    what_ = (message_.isEmpty() ? domain_ + QStringLiteral(" error ") + QString::number(code_) : message_)
                .toStdString();
}

LibavError::LibavError(int averror, const QString& context)
    : Error(QStringLiteral("FFmpeg"), averror, [&] {
          char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
          av_strerror(averror, buffer, sizeof buffer);
          return context.isEmpty() ? QString::fromUtf8(buffer)
                                   : context + QStringLiteral(": ") + QString::fromUtf8(buffer);
      }()),
      averror_(averror) {}

QString describe(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error)) {
        return QStringLiteral("The operation was cancelled.");
    }
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        if (!e->message().isEmpty()) {
            return e->message();
        }
        return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)")
            .arg(e->domain())
            .arg(e->code());
    }
    return QString::fromUtf8(error.what());
}

QString describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace kivo
