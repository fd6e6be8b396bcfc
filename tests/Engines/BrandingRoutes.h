#pragma once

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/MediaFixtures.h"

#include <QColor>

#include <gtest/gtest.h>

#include <optional>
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

// The file `run` writes, on the ffmpeg routes alone where `ffmpegRoutes` (the in-process ones
// made to fail); a failure is added to the test, with `context()` (the run's trace), and gives an
// empty path.
template <typename Run, typename Context>
QString writtenOnRoutes(bool ffmpegRoutes, Run&& run, Context&& context) {
    try {
        std::optional<NativeRoutesFail> nativeFails;
        std::optional<ToolLookup::ScopedFFmpegRoutesOnlyForTesting> ffmpegOnly;
        if (ffmpegRoutes) {
            nativeFails.emplace();
            ffmpegOnly.emplace();
        }
        return run();
    } catch (const std::exception& error) {
        ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << QString(context()).toStdString();
    }
    return {};
}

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
