#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace kivo::test {

// Runs the GUI event loop until `done` returns true or the timeout passes; returns done().
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs queued GUI-thread work for a moment.
void processEventsFor(std::chrono::milliseconds duration);

// This test process's private temporary folder (TMPDIR).
QString testTempDir();

// A new empty folder inside testTempDir().
QString makeTempFolder(const QString& name = QStringLiteral("case"));

// Files directly inside `folder` whose names start with `prefix`.
QStringList entriesWithPrefix(const QString& folder, const QString& prefix);

}  // namespace kivo::test
