#pragma once

// What a native render renders, and how its progress is reported.

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaTime.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace kivo {

struct RenderJob {
    QString input;
    QString output;  // an existing file there is replaced
    QString presetName;  // a free label; the pipeline does not read it
    bool preservesAudio = false;  // carry the first audio track over, re-encoded to AAC
    std::int64_t videoBitRate = 8000000;
    double frameRate = 30;  // expected source rate; also sets the key-frame interval
    FourCC codec = Codec::avc1;  // hvc1 selects HEVC; anything else H.264

    RenderJob(QString input, QString output, QString presetName, bool preservesAudio,
              std::int64_t videoBitRate = 8000000, double frameRate = 30, FourCC codec = Codec::avc1)
        : input(std::move(input)),
          output(std::move(output)),
          presetName(std::move(presetName)),
          preservesAudio(preservesAudio),
          videoBitRate(videoBitRate),
          frameRate(frameRate),
          codec(codec) {}
};

struct RenderProgressTracker {
    double duration = 0;  // seconds
    std::function<void(double)> onProgress;

    // Reports base + (time / duration, clamped to 0...1) × span; nothing when duration <= 0.
    void update(const MediaTime& time, double base = 0, double span = 1) const {
        if (!(duration > 0) || !onProgress) return;
        double fraction = time.seconds() / duration;
        if (std::isnan(fraction)) fraction = 0;
        fraction = std::clamp(fraction, 0.0, 1.0);
        onProgress(base + fraction * span);
    }
};

}  // namespace kivo
