#pragma once

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/VideoErrors.h"

#include <stdexcept>

namespace kivo::test {

// Makes the in-process routes of Watermark and Intro/Outro fail while it lives, so their ffmpeg
// routes write the file.
class NativeRoutesFail {
public:
    NativeRoutesFail() {
        WatermarkRenderEngine::setNativeRouteHookForTesting([] { throw std::runtime_error("native route stopped"); });
        IntroOutroOverlayEngine::detail::setNativeRenderForTesting(
            [](auto&&...) { throw NativeRenderError(NativeRenderErrorCode::exportFailed); });
    }
    ~NativeRoutesFail() {
        WatermarkRenderEngine::setNativeRouteHookForTesting({});
        IntroOutroOverlayEngine::detail::setNativeRenderForTesting({});
    }
    NativeRoutesFail(const NativeRoutesFail&) = delete;
    NativeRoutesFail& operator=(const NativeRoutesFail&) = delete;
};

}  // namespace kivo::test
