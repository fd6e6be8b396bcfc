/*
 * Holds the outcome of one processed file and works out the share of space saved from its two
 * sizes. The constructor gives each result a fresh id.
 */
#include "Models/IntroOutroOverlayResult.h"

#include <utility>

namespace kivo {

// Because the id is random and the defaulted == compares it too, two results built from the same
// values are unequal, while a copy equals its source.
IntroOutroOverlayResult::IntroOutroOverlayResult(QString inputURL, QString outputURL, std::int64_t originalSize,
                                                 std::int64_t outputSize, double processingTime, QString method,
                                                 std::optional<QString> originalCodec,
                                                 std::optional<QString> outputCodec, std::int64_t originalBitRate,
                                                 std::int64_t outputBitRate)
    : id(QUuid::createUuid()),
      inputURL(std::move(inputURL)),
      outputURL(std::move(outputURL)),
      originalSize(originalSize),
      outputSize(outputSize),
      processingTime(processingTime),
      method(std::move(method)),
      originalCodec(std::move(originalCodec)),
      outputCodec(std::move(outputCodec)),
      originalBitRate(originalBitRate),
      outputBitRate(outputBitRate) {}

double IntroOutroOverlayResult::savedPercent() const {
    // This also keeps the division below from a zero divisor.
    if (originalSize < 1) return 0;
    const double saved = (1.0 - static_cast<double>(outputSize) / static_cast<double>(originalSize)) * 100.0;
    // For 200 bytes in, 150 out gives 25, while 250 out gives -25 and is reported as 0.
    return saved < 0 ? 0 : saved;
}

}  // namespace kivo
