/*
 * Sends each log line to its main place and then echoes it to a Qt category. The two
 * standard-stream writers share one lock, while system() and stage() take none here. A failed run
 * has its text built once, and the same line goes to the run's events and then through system().
 */
#include "Platform/Foundation/Log.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Foundation/Task.h"

#include <cstdio>
#include <mutex>

namespace kivo {

#ifdef NDEBUG
// The least severe level on by default: here the qCInfo and qCDebug echoes below are both dropped,
// in the other branch only the qCDebug ones.
#define KIVO_LOG_THRESHOLD QtWarningMsg
#else
#define KIVO_LOG_THRESHOLD QtInfoMsg
#endif

Q_LOGGING_CATEGORY(lcSystem, "kivo.system", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcTools, "kivo.tools", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcMedia, "kivo.media", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcRender, "kivo.render", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcJoin, "kivo.join", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcEncode, "kivo.encode", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcWatermark, "kivo.watermark", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcIntroOutro, "kivo.introoutro", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcSheets, "kivo.sheets", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcHeadless, "kivo.headless", KIVO_LOG_THRESHOLD)
Q_LOGGING_CATEGORY(lcApp, "kivo.app", KIVO_LOG_THRESHOLD)

}  // namespace kivo

namespace kivo::Log {

namespace {
// One lock for both streams, so a stdout line and a stderr line cannot mix on a shared terminal.
std::mutex standardStreamsMutex;

// One whole line at once, flushed, so lines from several threads never mix.
void writeLine(std::FILE* stream, const QString& line) {
    // The newline joins the bytes before the lock, so a single fwrite carries the whole line.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(standardStreamsMutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}
}  // namespace

void standardOutput(const QLoggingCategory& category, const QString& line) {
    writeLine(stdout, line);
    // Runs after writeLine() has released the lock, which is not recursive; noquote() keeps QDebug
    // from quoting and escaping the text.
    qCDebug(category).noquote() << line;
}

void standardError(const QLoggingCategory& category, const QString& line) {
    writeLine(stderr, line);
    qCDebug(category).noquote() << line;
}

void system(const QLoggingCategory& category, const QString& line) {
    SystemLog::writeOnly(line);
    qCInfo(category).noquote() << line;
}

void stage(const QLoggingCategory& category, const QString& line) { qCDebug(category).noquote() << "stage:" << line; }

std::function<void(const QString&)> stageSink(const QLoggingCategory& category,
                                              std::function<void(const QString&)> sink) {
    // The category is held by reference and must outlive the returned function; the sink is moved
    // in and owned.
    return [&category, sink = std::move(sink)](const QString& line) {
        stage(category, line);
        if (sink) sink(line);
    };
}

QString failureLine(const QString& file, const std::exception& error) {
    return QStringLiteral("failed: ") + file + QStringLiteral(": ") + describeWithCause(error);
}

void failure(const QLoggingCategory& category, const RunEvents& events, const QString& file,
             const std::exception& error) {
    // The pointer cast gives null for other error types instead of throwing.
    if (dynamic_cast<const CancellationError*>(&error) || Task::isCancelled()) return;
    const QString line = failureLine(file, error);
    events.reportLog(line);
    system(category, line);
}

}  // namespace kivo::Log
