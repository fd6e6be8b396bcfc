#pragma once

// The one logging facade. Every area has a Qt logging category ("kivo.join", "kivo.render", ...);
// library code writes through the functions below and never prints by itself:
// - standardOutput: lines scripts and users read on standard output (the smoke runner's stage
//   traces), written whole and in order; standardError the same on standard error;
// - system: the system log (syslog, ident "kivo-video"), echoed to the category at info level;
// - stage: stage texts on their way to a stage sink, at debug level.
// Categories are quiet below warnings unless QT_LOGGING_RULES turns them on (debug builds show
// info), e.g. QT_LOGGING_RULES="kivo.join.debug=true".

#include "Platform/Foundation/RunEvents.h"

#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

namespace kivo {
// The areas: what has no area of its own, the ffmpeg/ffprobe tools, the FFmpeg libraries' own
// messages, the render pipeline, and one area per engine, then the smoke runner and the app.
Q_DECLARE_LOGGING_CATEGORY(lcSystem)      // "kivo.system"
Q_DECLARE_LOGGING_CATEGORY(lcTools)       // "kivo.tools"
Q_DECLARE_LOGGING_CATEGORY(lcMedia)       // "kivo.media"
Q_DECLARE_LOGGING_CATEGORY(lcRender)      // "kivo.render"
Q_DECLARE_LOGGING_CATEGORY(lcJoin)        // "kivo.join"
Q_DECLARE_LOGGING_CATEGORY(lcEncode)      // "kivo.encode": cut, encode, optimize
Q_DECLARE_LOGGING_CATEGORY(lcWatermark)   // "kivo.watermark"
Q_DECLARE_LOGGING_CATEGORY(lcIntroOutro)  // "kivo.introoutro"
Q_DECLARE_LOGGING_CATEGORY(lcSheets)      // "kivo.sheets": thumb and face find
Q_DECLARE_LOGGING_CATEGORY(lcHeadless)    // "kivo.headless"
Q_DECLARE_LOGGING_CATEGORY(lcApp)         // "kivo.app"
}  // namespace kivo

namespace kivo::Log {

// Writes `line` and a newline to standard output at once and flushes; also debug in `category`.
void standardOutput(const QLoggingCategory& category, const QString& line);

// The same on standard error: for a refusal that has no other place to go.
void standardError(const QLoggingCategory& category, const QString& line);

// Writes `line` to the system log; also info in `category`.
void system(const QLoggingCategory& category, const QString& line);

// Debug in `category`: a stage text passing to its sink.
void stage(const QLoggingCategory& category, const QString& line);

// A stage sink that logs every text (stage()) before handing it to `sink` (which may be empty).
std::function<void(const QString&)> stageSink(const QLoggingCategory& category,
                                              std::function<void(const QString&)> sink);

// The line that tells of a failed run of `file`: "failed: <file>: <user text> (<cause>)".
QString failureLine(const QString& file, const std::exception& error);

// A run of `file` failed with `error`: failureLine() goes to the run's log lines and to the
// system log (echoed in `category`), so the reason and the file are found wherever the run is
// looked at. Nothing for a cancellation, which is no failure (nor for an error that ends a
// cancelled task: a killed child, a broken read).
void failure(const QLoggingCategory& category, const RunEvents& events, const QString& file,
             const std::exception& error);

// Runs `work` and returns what it returns; when it throws, failure() tells of it before the
// error goes on to the caller. Wraps an engine's entry point:
//     return Log::reportingFailure(lcEncode(), events, input, [&] { return exportWhole(...); });
template <typename Work>
decltype(auto) reportingFailure(const QLoggingCategory& category, const RunEvents& events, const QString& file,
                                Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& error) {
        failure(category, events, file, error);
        throw;
    }
}

}  // namespace kivo::Log
