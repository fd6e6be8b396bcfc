#pragma once

// Names of clips entering the Join library: display name, folder, the order numbers read from
// the file name, and the join output path in the source folder. Pure apart from one settings
// read; callable from any thread.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::VideoNaming {

// The key of the user's join suffix.
inline constexpr const char* joinSuffixKey = "kivoVideo.join.exportSuffix";

// The file name without its last extension ("clip 01.mov" -> "clip 01", "a.b.mp4" -> "a.b").
QString displayName(const QString& url);
// The folder holding the file.
QString sourceDirectory(const QString& url);

// The numbers that order a clip, read from a name: an explicit part/episode number alone when
// there is one, else the first two whole numbers; empty without any whole number.
std::vector<std::int64_t> detectedOrderComponents(const QString& name);
// The first of detectedOrderComponents, absent when there is none.
std::optional<std::int64_t> detectedOrder(const QString& name);

// The join output in `folder`: the base name ("/" and ":" made "-", trimmed), a blank and the
// user's suffix (stored under `suffixKey`, cleaned the same way) when there is one, then the
// extension. With no suffix the name equals the first clip's: callers turn it into a free,
// non-input path with OutputNames::uniquePath.
// A base name longer than the file system allows (with the rest of the name) is shortened.
QString outputURL(const QString& folder, const QString& baseName, const QString& suffixKey,
                  const QString& preferredExtension = QStringLiteral("mp4"));

// The longest file name the file systems we write to take, in UTF-8 bytes.
constexpr qsizetype maxFileNameBytes = 255;
// Kept free in every output name for a number (" 12345") and for a repair copy's longer
// extension (".normalized.mp4" instead of ".mp4").
constexpr qsizetype reservedNameBytes = 6 + 11;
// `base` cut at its end, by whole characters, so that it and `otherBytes` more fit in a name.
QString fittedBaseName(const QString& base, qsizetype otherBytes);
// The same without any suffix (no settings read).
QString outputURLWithoutSuffix(const QString& folder, const QString& baseName,
                               const QString& preferredExtension = QStringLiteral("mp4"));

}  // namespace kivo::VideoNaming
