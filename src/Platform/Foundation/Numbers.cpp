/*
 * Converts numbers to and from text with std::to_chars and std::from_chars, which ignore the
 * locale. The writers build on each other: describe() only adds a fraction to what shortest()
 * returns. The readers for ratios and clock times split their text and pass the pieces to
 * parseDouble() and parseInt(), so a piece that is not wholly a number makes the entire result
 * empty.
 */
#include "Platform/Foundation/Numbers.h"

#include <QList>

#include <charconv>
#include <cmath>
#include <string>

namespace kivo::Numbers {

QString fixed(double value, int decimals) {
    char buffer[512];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // The largest doubles have 309 digits before the point, so only a very high decimals count
    // overflows the buffer; Qt then formats the value instead.
    if (result.ec != std::errc()) return QString::number(value, 'f', decimals);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

QString shortest(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Plain notation covers zero and magnitudes from 1e-4 up to, but not including, 1e16: 0.0001
    // stays "0.0001", while 0.00001 becomes "1e-05". The upper bound also keeps fixed text well
    // within the buffer.
    const bool useFixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                useFixed ? std::chars_format::fixed : std::chars_format::scientific);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // Scientific exponents as "e-07" / "e+16", two digits at least.
    const int e = text.indexOf(u'e');
    if (e >= 0) {
        QString mantissa = text.left(e);
        QString exponent = text.mid(e + 1);
        QChar sign = u'+';
        if (exponent.startsWith(u'-') || exponent.startsWith(u'+')) {
            sign = exponent.at(0);
            exponent.remove(0, 1);
        }
        if (exponent.size() < 2) exponent.prepend(u'0');
        text = mantissa + u'e' + sign + exponent;
    }
    return text;
}

QString describe(double value) {
    QString text = shortest(value);
    // 25 gains ".0", but "1e+16" stays as it is because a suffix after the exponent would no
    // longer be a number. Infinity and nan are left alone too.
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
    return text;
}

std::optional<double> parseDouble(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    const std::string bytes = text.toString().toStdString();
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    if (*begin == '+') {
        ++begin;  // from_chars refuses a leading '+'; a decimal text may have one
        // Without this, "+-5" would be read as -5 once the plus is skipped.
        if (begin != end && *begin == '-') return std::nullopt;
    }
    if (begin == end) return std::nullopt;
    double value = 0;
    auto result = std::from_chars(begin, end, value, std::chars_format::general);
    // Stopping before the end means trailing characters, as in "12px"; a value out of range, such
    // as "1e999", is refused by the error code.
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    // from_chars accepts the spellings "inf" and "nan", so they are turned away here.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInt(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    const std::string bytes = text.toString().toStdString();
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    if (*begin == '+') ++begin;
    if (begin == end) return std::nullopt;
    std::int64_t value = 0;
    auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

std::optional<double> parseRatio(QStringView text, bool requireDenominatorPositive) {
    const auto slash = text.indexOf(u'/');
    if (slash < 0) return parseDouble(text);
    const auto numerator = parseDouble(text.left(slash));
    // Only the first slash splits the text, so "1/2/3" leaves "2/3" as the denominator, which
    // parseDouble() refuses.
    const auto denominator = parseDouble(text.mid(slash + 1));
    if (!numerator || !denominator) return std::nullopt;
    if (requireDenominatorPositive ? *denominator <= 0 : *denominator == 0) return std::nullopt;
    return *numerator / *denominator;
}

std::optional<double> parseClockTime(QStringView text) {
    const QList<QStringView> parts = text.split(u':');
    if (parts.size() != 3) return std::nullopt;
    // Checking for digits first keeps out the signs that parseInt() would accept.
    const auto whole = [](QStringView part) -> std::optional<std::int64_t> {
        for (const QChar c : part) {
            if (!c.isDigit()) return std::nullopt;
        }
        return part.isEmpty() ? std::nullopt : parseInt(part);
    };
    const auto hours = whole(parts[0]);
    const auto minutes = whole(parts[1]);
    const QStringView secondsText = parts[2];
    // Hours have no upper limit, while minutes stay below 60. The seconds must open with a digit,
    // which rules out "-5" and ".5" before parseDouble() sees them.
    if (!hours || !minutes || *minutes >= 60 || secondsText.isEmpty() || !secondsText.front().isDigit()) return std::nullopt;
    const auto seconds = parseDouble(secondsText);
    if (!seconds || *seconds >= 60) return std::nullopt;
    // "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5.
    return static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 + *seconds;
}

}  // namespace kivo::Numbers
