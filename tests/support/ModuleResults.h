#pragma once
// Finished-file results of the optimize and intro/outro modes, as the inspector tests feed them
// to the module states.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Models/IntroOutroOverlayResult.h"

#include <QString>

#include <optional>

namespace kivo::test {

inline VideoOptimizer::Result optimizeResult(const QString& input, const QString& output) {
    VideoOptimizer::Result result;
    result.inputURL = input;
    result.outputURL = output;
    return result;
}

inline IntroOutroOverlayResult introOutroResult(const QString& input, const QString& output) {
    return IntroOutroOverlayResult(input, output, 10, 9, 1, "full-encode", std::nullopt, std::nullopt, 0, 0);
}

}  // namespace kivo::test
