#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// Numbers written for or read from machines (tool arguments, stage lines, trace lines, tool
// output). Never affected by the user's locale.
namespace kivo::Numbers {

// Fixed notation with `decimals` digits after the point: fixed(0.2, 3) == "0.200".
QString fixed(double value, int decimals);
// The shortest text that reads back as the same double, always with a fractional part the way
// a value's default description prints it: 0.2 -> "0.2", 25 -> "25.0", 1e-7 -> "1e-07".
QString describe(double value);
// The shortest round-trip text without a forced ".0": 25 -> "25", 0.2 -> "0.2".
QString shortest(double value);

// Whole-text decimal conversion: the entire text must be a number. Leading or trailing
// characters (blanks included), an empty text, "nan"/"inf" spellings give no value.
std::optional<double> parseDouble(QStringView text);
std::optional<std::int64_t> parseInt(QStringView text);

// "30000/1001" -> 29.97..., a plain number -> itself; none when the text is not a number, the
// denominator is 0, or requireDenominatorPositive is set and it is below 0.
std::optional<double> parseRatio(QStringView text, bool requireDenominatorPositive = false);

// "H:MM:SS.fraction" (a Matroska track's DURATION tag) in seconds; none for any other text.
std::optional<double> parseClockTime(QStringView text);

}  // namespace kivo::Numbers
