#pragma once

// The outputs the app has written, remembered across runs in the user's data folder: a file under
// an output's name is replaced only when the app wrote it itself (a rerun replaces its own earlier
// output); anything else there (the user's own "clip copy.mp4") keeps its place and the output
// takes the next free name.
//
// A record holds the file's path, size, modification time and inode as the app left it: a file
// the user changed, replaced or moved away matches no record any more. The record file is written
// atomically, pruned of entries whose file no longer matches whenever it is written, and read as
// empty when it is missing or unreadable. Thread-safe.

#include <QString>

namespace kivo::WrittenOutputs {

// Records `path` as an output the app has just written (its size, mtime and inode now).
void record(const QString& path);
// True when `path` exists and matches a record (same size, mtime and inode).
bool wasWrittenByApp(const QString& path);
// Drops the record of `path` (the app removed or replaced that file).
void forget(const QString& path);

// Where the records are kept: "<user data folder>/kivo-video/written-outputs.json" (tests).
QString recordFilePath();

}  // namespace kivo::WrittenOutputs
