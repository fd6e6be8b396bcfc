#pragma once

#include <QString>

#include <functional>

namespace kivo::SystemLog {

// Writes one line to the system log (syslog, ident "kivo-video") through the log facade
// (Log::system, category "kivo.system"). Areas with a category of their own call Log::system.
void write(const QString& text);

// The syslog write alone, without the facade's echo (the facade's own path).
void writeOnly(const QString& text);

// Tests: receive every line as well. Pass an empty function to stop.
void setCaptureForTesting(std::function<void(const QString&)> capture);

}  // namespace kivo::SystemLog
