// The smoke runner's watermark case: each input watermarked by the engine with the mode and
// placement the environment names, and the output checked for a video and an audio track.

#include "Headless/SmokeTestCases.h"
#include "Headless/SmokeError.h"

#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Media/MediaAsset.h"

#include <QFileInfo>

namespace kivo::SmokeTestCases {

namespace {

const QString defaultLogoPath = QStringLiteral("/tmp/kivovideo-test-logo.png");

WatermarkSettings smokeSettings(const SmokeTestHarness::Environment& env) {
    // A logo named in the environment is the chosen one (it must be readable); without one the
    // runner takes its default logo file when it is there, and the built-in logo when it is not.
    const bool named = env.contains(QStringLiteral("KIVOVIDEO_SMOKE_LOGO"));
    const QString logo = named ? env.value(QStringLiteral("KIVOVIDEO_SMOKE_LOGO")) : defaultLogoPath;
    WatermarkSettings settings;
    settings.mode = watermarkModeFromRawValue(env.value(QStringLiteral("KIVOVIDEO_SMOKE_MODE"))).value_or(WatermarkMode::full);
    settings.appearance.placement = watermarkPlacementFromRawValue(env.value(QStringLiteral("KIVOVIDEO_SMOKE_PLACEMENT")))
                                        .value_or(WatermarkPlacement::bottomRight);
    settings.appearance.opacity = 0.8;
    settings.appearance.scalePercent = 35;
    settings.appearance.marginXPercent = 5;
    settings.appearance.marginYPercent = 5;
    settings.appearance.smartSizingEnabled = true;
    if (named || QFileInfo(logo).isFile()) settings.logoSourcePath = QFileInfo(logo).absoluteFilePath();
    return settings;
}

}  // namespace

void watermark(const Context& context) {
    const WatermarkSettings settings = smokeSettings(context.environment);
    context.log(QStringLiteral("smoke mode ") + title(settings.mode) + QStringLiteral(" placement ") +
                title(settings.appearance.placement));
    const int total = static_cast<int>(context.inputs.size());
    for (int i = 0; i < total; ++i) {
        const QString input = QFileInfo(context.inputs[i]).absoluteFilePath();
        const QString name = QFileInfo(input).fileName();
        try {
            context.log(QStringLiteral("smoke case ") + QString::number(i + 1) + QLatin1Char('/') + QString::number(total) +
                        QStringLiteral(": ") + name);
            const QString output =
                WatermarkRenderEngine::render(input, settings, SmokeTestHarness::traceEvents(context.log));
            int video = 0;
            int audio = 0;
            const MediaAsset asset(output);
            for (const MediaTrack& track : asset.tracks()) {
                if (track.mediaType == MediaType::video) ++video;
                if (track.mediaType == MediaType::audio) ++audio;
            }
            context.log(QStringLiteral("smoke output=") + output + QStringLiteral(" streams video=") +
                        QString::number(video) + QStringLiteral(" audio=") + QString::number(audio));
            if (video < 1 || audio < 1) {
                throw SmokeError(SmokeErrorCode::missingStreams, QStringLiteral("Output is missing video or audio track"));
            }
            context.log(QStringLiteral("smoke case ok: ") + name);
        } catch (...) {
            context.log(QStringLiteral("smoke case failed: ") + name + QLatin1Char(' ') + describeCurrentException());
            return;
        }
    }
}

}  // namespace kivo::SmokeTestCases
