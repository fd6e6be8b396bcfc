#pragma once

// The headless smoke runner. With KIVOVIDEO_SMOKE=1 (or "true") in the environment the app runs
// one case against the real engines on the given input files, writes every step as a line to a
// trace file and to standard output, and quits: exit status 0 when the case passed, 1 when a
// "smoke case failed" line was written or the run was refused (see run()).
//
// Variables: KIVOVIDEO_SMOKE (gate), KIVOVIDEO_SMOKE_LOG (trace file, default
// /tmp/kivovideo-smoke-trace.log), KIVOVIDEO_SMOKE_MODULE (case, "watermark" when unset or empty),
// KIVOVIDEO_SMOKE_INPUTS (comma-separated paths) or KIVOVIDEO_SMOKE_INPUT (one path); the cases
// read further ones.

#include "Platform/Foundation/RunEvents.h"
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivo::SmokeTestHarness {

using Environment = QHash<QString, QString>;
using LineSink = std::function<void(const QString& line)>;

// The process environment as a dictionary.
Environment processEnvironment();

// True when the environment's gate switches the runner on.
bool isEnabled(const Environment& environment);

// The case names KIVOVIDEO_SMOKE_MODULE accepts (compared lower-cased), in dispatch order:
// joinqueue, nativejoin, join, thumb, facefind, optimize, watermark.
const QStringList& acceptedModules();

// Runs the case the environment names, when the gate is on. Returns the exit status the run
// asks for (0 passed, 1 a case failed), or none when the gate is off. Refusals, each exit status
// 1 without running anything: a trace file that cannot be written (nothing is written, the reason
// goes to standard error); a module name that is not accepted (the trace holds the module line,
// a failure line naming the accepted modules and "smoke finished"). Blocks; call it off the GUI
// thread.
std::optional<int> run(const Environment& environment);

// run() on the process environment; when the gate is on, asks the application to quit with the
// run's status (queued on the GUI thread after the trace is closed).
void runIfEnabled();

// True once any run of this process has written a "smoke case failed" line. The app's exit
// status follows it even when a signal ended the event loop before the run could ask to quit.
bool failureReported();

// The input list: the non-blank, trimmed pieces of KIVOVIDEO_SMOKE_INPUTS, else
// KIVOVIDEO_SMOKE_INPUT as it stands, else "/tmp/kivovideo-test-input.mp4". Never empty.
QStringList smokeInputPaths(const Environment& environment);

// The line adapters handed to the engines.
std::function<void(double)> progressAdapter(const LineSink& log);        // "progress 0.250"
std::function<void(const QString&)> stageAdapter(const LineSink& log);   // "stage <text>"
std::function<void(const QString&)> logAdapter(const LineSink& log);     // "log <text>"
std::function<void(const QString&)> routeAdapter(const LineSink& log);   // "route <text>"
// All four adapters as one engine call's events.
RunEvents traceEvents(const LineSink& log);

}  // namespace kivo::SmokeTestHarness
