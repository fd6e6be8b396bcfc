#pragma once

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"

#include <QColor>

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

// A half-transparent blue 40x20 logo in `mode`.
inline WatermarkSettings watermarkSettings(WatermarkMode mode) {
    WatermarkSettings settings;
    settings.mode = mode;
    settings.logoSourcePath = solidLogo({40, 20}, QColor(0, 0, 255, 128));
    return settings;
}

// The same logo in the middle of the picture.
inline IntroOutroOverlaySettings introOutroSettings() {
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = solidLogo({40, 20}, QColor(0, 0, 255, 128));
    settings.position = IntroOutroLogoPosition::center;
    return settings;
}

}  // namespace kivo::test
