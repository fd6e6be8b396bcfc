#pragma once
#include <QString>
namespace kivo::WrittenOutputs {
// Records `path` as an output the app has just written (its size, mtime and inode now).
void record(const QString& path);
// True when `path` exists and matches a record (same size, mtime and inode).
bool wasWrittenByApp(const QString& path);
// Drops the record of `path` (the app removed or replaced that file).
void forget(const QString& path);
}  // namespace kivo::WrittenOutputs
