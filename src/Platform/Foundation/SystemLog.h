#pragma once

#include <QString>

#include <functional>

namespace kivo::SystemLog {

// Writes one line to the system log (syslog, ident "kivo-video"); also to stderr in debug builds.
void write(const QString& text);

// Tests: receive every line as well. Pass an empty function to stop.
void setCaptureForTesting(std::function<void(const QString&)> capture);

}  // namespace kivo::SystemLog
