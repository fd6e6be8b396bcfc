#pragma once

// The concat list: the small text file through which every ffmpeg concat-demuxer step of the
// system ("-f concat -safe 0 -i list") receives its inputs. One writer for every engine.
//
// Format: UTF-8 without byte-order mark; one line per input, "file '" + absolute path + "'",
// where every "'" inside the path is written as "'\''"; lines end in a line feed (an empty list
// gives one line feed). Written atomically (side file, then rename). An input may carry its
// duration: a "duration <seconds>" line after its file line makes the demuxer start the next
// input exactly that long after this one's start, whatever this input's other streams run to.
//
// A path holding a carriage return or a line feed cannot be expressed in this format (the
// demuxer reads line by line): such a list is refused before anything is written. Callers turn
// ConcatListError into their own route's error (or take their fallback).

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kivo {

// A path that cannot be listed. Message names the offending path (with its line break shown
// as an escape), so the system log line says which file it was.
class ConcatListError : public PlatformError {
public:
    explicit ConcatListError(const QString& path);
    const QString& path() const noexcept { return path_; }

private:
    QString path_;
};

namespace ConcatList {

// The name of the list file inside a step's temporary folder.
inline constexpr const char* fileName = "concat.txt";

// True when the path can be written as a list line (no CR, no LF).
bool canList(const QString& path);
// The first input that cannot be listed, if any.
std::optional<QString> firstUnlistablePath(const QStringList& inputs);

// One input of a list: its path and, when given, how long it lasts in the joined timeline
// (seconds, above 0).
struct Entry {
    QString path;
    std::optional<double> duration;
};

// One list line without its line feed: file '<escaped absolute path>'.
QString line(const QString& path);
// The whole list text. Throws ConcatListError for an unlistable input.
QByteArray text(const QStringList& inputs);
QByteArray entriesText(const std::vector<Entry>& entries);
// Writes the list to `listFile` atomically. Throws ConcatListError before touching the disk
// when an input cannot be listed; file-system errors as kivo::Error.
void write(const QString& listFile, const QStringList& inputs);
void writeEntries(const QString& listFile, const std::vector<Entry>& entries);

}  // namespace ConcatList

}  // namespace kivo
