/*
 * Finds order numbers in clip names and builds output paths whose file names are kept within a
 * byte limit. For ordering, a name is lowercased and split at characters that are not
 * alphanumeric; pieces made purely of digits become numbers, and an explicit part marker then
 * takes precedence over them. For output, the stored suffix and the extension are measured first
 * and the base name is shortened to the room they leave.
 */
#include "Models/VideoNaming.h"

#include "Models/VideoJob.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QChar>
#include <QFileInfo>
#include <QRegularExpression>

#include <array>
#include <limits>

namespace kivo::VideoNaming {

namespace {

// Marks and non-decimal numbers count too, so they stay attached to their piece: "2½" is one piece
// that wholeNumber() rejects, not a 2.
bool isAlphanumeric(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// A whole decimal integer of ASCII digits that fits a signed 64-bit value.
std::optional<std::int64_t> wholeNumber(QStringView piece) {
    // Two separators in a row, as in "a - 1", produce empty pieces, which end here.
    if (piece.isEmpty()) return std::nullopt;
    std::int64_t value = 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (QChar ch : piece) {
        const char16_t c = ch.unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // next digit of 7 just reaches the maximum and passes, while 8 is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Pattern order outranks position in the name: "ep 2 part 5" gives 5 because the "part" pattern is
// tried first.
std::optional<std::int64_t> explicitPartNumber(const QString& lowercasedName) {
    static const std::array<QRegularExpression, 4> patterns{
        QRegularExpression(QStringLiteral("part[-_ ]*(\\d{1,4})"),
                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption),
        QRegularExpression(QStringLiteral("episode[-_ ]*(\\d{1,4})"),
                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption),
        QRegularExpression(QStringLiteral("ep[-_ ]*(\\d{1,4})"),
                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption),
        QRegularExpression(QStringLiteral("pt[-_ ]*(\\d{1,4})"),
                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption),
    };
    for (const QRegularExpression& pattern : patterns) {
        if (!pattern.isValid()) continue;
        const QRegularExpressionMatch match = pattern.match(lowercasedName);
        if (!match.hasMatch()) continue;
        // The first matching pattern decides, also when its digits are not ASCII.
        return wholeNumber(match.capturedView(1));
    }
    return std::nullopt;
}

}  // namespace

QString displayName(const QString& url) { return Naming::baseName(url); }

QString sourceDirectory(const QString& url) { return QFileInfo(url).path(); }

std::vector<std::int64_t> detectedOrderComponents(const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    // The folder is cut off so that its numbers do not count as the clip's.
    const QString lowered = (slash >= 0 ? name.mid(slash + 1) : name).toLower();

    std::vector<std::int64_t> numbers;
    // Working on code points lets a character stored as a surrogate pair be classified as one
    // character.
    const QList<uint> codePoints = lowered.toUcs4();
    QString piece;
    auto finishPiece = [&] {
        if (auto value = wholeNumber(piece)) numbers.push_back(*value);
        piece.clear();
    };
    for (uint c : codePoints) {
        if (isAlphanumeric(static_cast<char32_t>(c))) {
            const char32_t cp = static_cast<char32_t>(c);
            piece.append(QString::fromUcs4(&cp, 1));
        } else {
            finishPiece();
        }
    }
    // The last piece has no separator after it to finish it. In "clip 3.mp4" that piece is "mp4",
    // whose letters keep its 4 out of the list.
    finishPiece();

    if (numbers.empty()) return {};
    // A marker replaces the whole list: "2024 part 3" gives {3}, not {2024, 3}.
    if (auto part = explicitPartNumber(lowered)) return {*part};
    // Without a marker the first two numbers are kept, so "2024-05-17" gives {2024, 5}.
    if (numbers.size() > 2) numbers.resize(2);
    return numbers;
}

std::optional<std::int64_t> detectedOrder(const QString& name) {
    const auto components = detectedOrderComponents(name);
    if (components.empty()) return std::nullopt;
    return components.front();
}

QString fittedBaseName(const QString& base, qsizetype otherBytes) {
    // Room is counted in UTF-8 bytes, not characters, and may be negative when the other parts are
    // too long; the base then ends up empty.
    const qsizetype room = maxFileNameBytes - otherBytes;
    if (base.toUtf8().size() <= room) return base;
    // Cut whole characters (a surrogate pair or a combining mark stays with its letter) from the
    // end until the name fits; blanks left at the cut go too.
    QString shortened = base;
    // With room for 4 bytes, "abcé" takes 5, so the "é" goes and "abc" remains. Each pass removes
    // at least one code unit, so the loop ends.
    while (!shortened.isEmpty() && shortened.toUtf8().size() > room) {
        qsizetype cut = shortened.size() - 1;
        while (cut > 0 && (shortened.at(cut).isLowSurrogate() || shortened.at(cut).isMark())) --cut;
        shortened.truncate(cut);
    }
    return shortened.trimmed();
}

QString outputURL(const QString& folder, const QString& baseName, const QString& suffixKey,
                  const QString& preferredExtension) {
    // Cleaned before it is measured, so the bytes counted below are those that reach the name.
    const QString suffix = Naming::cleanNamePart(UserDefaults::standard().string(suffixKey));
    // The separators are included: for "cut" and "mp4" the tail is " cut.mp4", 8 bytes.
    const QString tail = (suffix.isEmpty() ? QString() : QLatin1Char(' ') + suffix) +
                         (preferredExtension.isEmpty() ? QString() : QLatin1Char('.') + preferredExtension);
    // A name near the file system's limit is shortened so the output name (numbered, and the
    // join's repair copy beside it) still fits; the suffix and the extension stay whole.
    const QString base = fittedBaseName(Naming::cleanNamePart(baseName), tail.toUtf8().size() + reservedNameBytes);
    // Without a suffix the base stands alone; no " copy" is added, unlike in
    // VideoExportNaming::outputURL().
    const QString fileName = suffix.isEmpty() ? base : base + QLatin1Char(' ') + suffix;
    return Naming::joinFileName(folder, fileName, preferredExtension);
}

// The base is cleaned as in outputURL(), but its length is left as given and no stored suffix is
// read.
QString outputURLWithoutSuffix(const QString& folder, const QString& baseName, const QString& preferredExtension) {
    return Naming::joinFileName(folder, Naming::cleanNamePart(baseName), preferredExtension);
}

}  // namespace kivo::VideoNaming
