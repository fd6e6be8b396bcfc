/*
 * Reduces a pixel aspect ratio, given as numbers or text, to lowest terms and applies it to frame
 * sizes; unusable input leaves the 1:1 defaults, with which shown() returns its size untouched.
 */
#include "Platform/Foundation/PixelShape.h"

#include "Platform/Foundation/Numbers.h"

#include <cmath>
#include <numeric>

namespace kivo {

PixelShape::PixelShape(long long numerator, long long denominator) {
    if (numerator <= 0 || denominator <= 0) return;
    // Reducing precedes the range check, so 64000000:45000000 still passes, as 64:45.
    const long long divisor = std::gcd(numerator, denominator);
    numerator /= divisor;
    denominator /= divisor;
    // Anything beyond int's range is not a real pixel shape.
    if (numerator > 1'000'000 || denominator > 1'000'000) return;
    num = static_cast<int>(numerator);
    den = static_cast<int>(denominator);
}

PixelShape PixelShape::parse(QStringView text) {
    qsizetype split = text.indexOf(u':');
    if (split < 0) split = text.indexOf(u'/');
    if (split <= 0) return {};
    const auto numerator = Numbers::parseInt(text.left(split));
    const auto denominator = Numbers::parseInt(text.mid(split + 1));
    if (!numerator || !denominator) return {};
    return {*numerator, *denominator};
}

QSize PixelShape::shown(QSize stored) const {
    if (isSquare() || stored.width() <= 0 || stored.height() <= 0) return stored;
    const double width = stored.width() * ratio();
    // Halving, rounding and doubling gives an even count: 704 at 64:45 is 1001.2, which becomes
    // 1002.
    const long long even = std::llround(width / 2.0) * 2;
    return {static_cast<int>(std::max(2LL, std::min<long long>(even, 1 << 16))), stored.height()};
}

QSizeF PixelShape::shown(QSizeF stored) const {
    if (isSquare()) return stored;
    // The size is rounded to whole pixels before the ratio applies.
    return QSizeF(shown(stored.toSize()));
}

}  // namespace kivo
