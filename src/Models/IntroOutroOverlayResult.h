#pragma once

// What one processed file produced in the Intro/Outro mode.

#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace kivo {

struct IntroOutroOverlayResult {
    QUuid id;  // new for every result; identifies it in lists
    QString inputURL;
    QString outputURL;
    std::int64_t originalSize = 0;  // bytes
    std::int64_t outputSize = 0;    // bytes
    double processingTime = 0;      // seconds
    QString method;                 // "native-single-pass", "segment-copy" or "full-encode"
    std::optional<QString> originalCodec;
    std::optional<QString> outputCodec;
    std::int64_t originalBitRate = 0;  // bits per second
    std::int64_t outputBitRate = 0;

    // Makes a new id.
    IntroOutroOverlayResult(QString inputURL, QString outputURL, std::int64_t originalSize, std::int64_t outputSize,
                            double processingTime, QString method, std::optional<QString> originalCodec,
                            std::optional<QString> outputCodec, std::int64_t originalBitRate,
                            std::int64_t outputBitRate);

    // Percent saved against the source; 0 for an unknown source size or a larger output.
    double savedPercent() const;

    friend bool operator==(const IntroOutroOverlayResult&, const IntroOutroOverlayResult&) = default;
};

}  // namespace kivo
