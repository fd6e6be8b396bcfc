/*
 * Builds errors that carry a message for the user plus a cause and sometimes a reason, and turns
 * caught exceptions back into text. The libav factories fill those parts from an error code and a
 * file path. On the way out, describe() picks the main words, and describeFailure() joins them
 * with the reason, while describeWithCause() appends the technical cause in parentheses. The
 * joining steps compare the two texts so nothing is said twice, which ties them to the exact
 * wording built here.
 */
#include "Platform/Foundation/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace kivo {

Error::Error(QString domain, int code, QString message, QString cause)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)), cause_(std::move(cause)) {
    // Reads the members, not the parameters, which have been moved from by now.
    what_ = (message_.isEmpty() ? domain_ + QStringLiteral(" error ") + QString::number(code_) : message_)
                .toStdString();
}

namespace {
QString libavText(int averror) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    // For a code it doesn't know, av_strerror still writes a generic text with the number, so its
    // result needs no check.
    av_strerror(averror, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}
}  // namespace

PlatformError::PlatformError(PlatformErrorCode code, QString message, QString cause)
    : Error(QStringLiteral("KivoVideo.Platform"), static_cast<int>(code), std::move(message), std::move(cause)) {}

// With context "Open" and AVERROR(ENOENT), -2 on Linux, the message is "Open: No such file or
// directory" and the cause "No such file or directory (-2)".
LibavError::LibavError(int averror, const QString& context)
    : PlatformError(PlatformErrorCode::libav,
                    context.isEmpty() ? libavText(averror) : context + QStringLiteral(": ") + libavText(averror),
                    libavText(averror) + QStringLiteral(" (") + QString::number(averror) + QLatin1Char(')')),
      averror_(averror) {}

LibavError::LibavError(int averror, QString message, QString cause)
    : PlatformError(PlatformErrorCode::libav, std::move(message), std::move(cause)), averror_(averror) {}

LibavError LibavError::aboutFile(int averror, const QString& context, const QString& file) {
    if (averror == AVERROR(ENOSPC)) {
        const QString cause = noSpaceCause(file);
        // The message ends with exactly the cause, which lets describeWithCause() leave out the
        // parentheses.
        return LibavError(averror, context.isEmpty() ? cause : context + QStringLiteral(": ") + cause, cause);
    }
    LibavError error(averror, context);
    error.setCause(file + QStringLiteral(": ") + error.cause());
    return error;
}

LibavError LibavError::readingFile(int averror, const QString& context, const QString& file) {
    LibavError error = aboutFile(averror, context, file);
    // A full disk gets no reason here, so describeReason() falls back to the cause that names the
    // folder.
    if (averror != AVERROR(ENOSPC)) error.setReason(unreadableReason(file, libavText(averror)));
    return error;
}

QString noSpaceCause(const QString& path) {
    return QStringLiteral("no space left on the disk that holds ") +
           QDir::toNativeSeparators(QFileInfo(path).absolutePath());
}

bool reportsNoSpace(QStringView line) {
    return line.contains(QLatin1String("No space left on device"), Qt::CaseInsensitive);
}

QString describe(const std::exception& error) {
    // Tested before Error, so a cancellation reads the same whatever text it carries.
    if (dynamic_cast<const CancellationError*>(&error)) {
        return QStringLiteral("The operation was cancelled.");
    }
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        if (!e->message().isEmpty()) {
            return e->message();
        }
        // isCodeText() matches this sentence by pattern; change both together.
        return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)")
            .arg(e->domain())
            .arg(e->code());
    }
    return QString::fromUtf8(error.what());
}

bool isCodeText(const QString& text) {
    static const QRegularExpression code(
        QStringLiteral("^The operation couldn\u2019t be completed\\. \\(\\S+ error -?\\d+\\.\\)$"));
    return code.match(text.trimmed()).hasMatch();
}

QString describeDetail(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return e->cause();
    return {};
}

QString describeReason(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) return e->reason().isEmpty() ? e->cause() : e->reason();
    return {};
}

QString noVideoTrackReason(const QString& path) {
    return QStringLiteral("\u201c%1\u201d has no video track.").arg(QFileInfo(path).fileName());
}

QString unreadableReason(const QString& path, const QString& said) {
    const QString name = QFileInfo(path).fileName();
    QString text = said.trimmed();
    // A reader's text that begins with the file ("clip.mp4: Invalid data ...") names it once.
    for (const QString& prefix : {path + QStringLiteral(": "), name + QStringLiteral(": ")}) {
        // The full path is tried first, then the bare name, so "/a/clip.mp4: clip.mp4: Invalid
        // data" loses both.
        if (text.startsWith(prefix)) text = text.mid(prefix.size());
    }
    // The sentence below adds its own full stop.
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    if (text.isEmpty()) return QStringLiteral("\u201c%1\u201d cannot be read.").arg(name);
    return QStringLiteral("\u201c%1\u201d cannot be read: %2.").arg(name, text);
}

QString failureText(const QString& text, const QString& cause) {
    const QString said = cause.trimmed();
    if (said.isEmpty() || text.contains(said)) return text;
    // An error code says nothing a user can act on: the words alone.
    if (text.isEmpty() || isCodeText(text)) return said;
    // A line names the file once: a reason that names a file the text names too says it all.
    const qsizetype open = said.indexOf(QChar(0x201c));
    const qsizetype close = open < 0 ? -1 : said.indexOf(QChar(0x201d), open + 1);
    // For “clip.mp4” at the start of the reason, open is 0 and close 9, so the 8 characters
    // between are looked up in the text. Missing quotes give -1 for both and fail the test; so do
    // empty ones, whose empty name would match any text.
    if (close > open + 1 && text.contains(said.mid(open + 1, close - open - 1))) return said;
    return text + QStringLiteral(" \u2014 ") + said;
}

QString describeFailure(const std::exception& error) { return failureText(describe(error), describeReason(error)); }

QString describeWithCause(const std::exception& error) {
    const QString detail = describeDetail(error);
    const QString text = describe(error);
    // A message that already ends with its cause (a full disk) says it once.
    if (detail.isEmpty() || text.endsWith(detail)) return text;
    return text + QStringLiteral(" (") + detail + QLatin1Char(')');
}

QString describeWithCause(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it yields an empty string instead.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeWithCause(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString describeCurrentFailure() {
    try {
        // Rethrows the exception being handled, so call this only inside a catch block; with none
        // active, a bare throw ends the program.
        throw;
    } catch (const std::exception& e) {
        return describeFailure(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Gives the main words alone, without reason or cause; it too must run inside a catch block.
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
