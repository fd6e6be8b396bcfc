// The smoke runner's Smart Optimize case: each input optimized with settings read from the
// environment, the optimizer's log and progress written as trace lines.

#include "Headless/SmokeTestCases.h"

#include "Engines/Optimize/VideoOptimizer.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Numbers.h"

#include <QFileInfo>

namespace kivo::SmokeTestCases {

namespace {

// Gives the fallback when the text is not a number, so a mistyped value does not stop the run.
double numberOr(const SmokeTestHarness::Environment& env, const char* key, double fallback) {
    return Numbers::parseDouble(env.value(QLatin1String(key))).value_or(fallback);
}

// On unless the value is exactly "0".
bool switchOn(const SmokeTestHarness::Environment& env, const char* key) { return env.value(QLatin1String(key)) != u"0"; }

// Builds the settings from the environment. Each mode, preset, policy or number that cannot be
// read takes the optimizer's own default, so the case needs no variables at all and follows those
// defaults if they change.
VideoOptimizer::Settings settingsFrom(const SmokeTestHarness::Environment& env) {
    using namespace VideoOptimizer;
    const Settings defaults;
    Settings settings;
    settings.mode = modeFromRawValue(env.value(QStringLiteral("KIVOVIDEO_SMOKE_OPT_MODE"))).value_or(defaults.mode);
    settings.preset =
        qualityPresetFromRawValue(env.value(QStringLiteral("KIVOVIDEO_SMOKE_OPT_PRESET"))).value_or(defaults.preset);
    settings.outputPolicy =
        outputPolicyFromRawValue(env.value(QStringLiteral("KIVOVIDEO_SMOKE_OPT_POLICY"))).value_or(defaults.outputPolicy);
    settings.minimumSizeMB = numberOr(env, "KIVOVIDEO_SMOKE_OPT_MIN_SIZE", defaults.minimumSizeMB);
    settings.bitrateThresholdMbps = numberOr(env, "KIVOVIDEO_SMOKE_OPT_BITRATE", defaults.bitrateThresholdMbps);
    settings.minimumVisualQuality = numberOr(env, "KIVOVIDEO_SMOKE_OPT_VISUAL", defaults.minimumVisualQuality);
    // The two switches do not consult the defaults: an unset variable is not "0" and therefore
    // counts as on. Only an exact "0" turns one off; "false" leaves it on.
    settings.useFastStart = switchOn(env, "KIVOVIDEO_SMOKE_OPT_FASTSTART");
    settings.allowCopyAudio = switchOn(env, "KIVOVIDEO_SMOKE_OPT_COPY_AUDIO");
    return settings;
}

}  // namespace

void optimize(const Context& context) {
    // Read once, before the loop, so all inputs run with the same settings, and the line below
    // states them for the whole case.
    const VideoOptimizer::Settings settings = settingsFrom(context.environment);
    context.log(QStringLiteral("smoke optimize mode ") + VideoOptimizer::title(settings.mode) + QStringLiteral(" preset ") +
                VideoOptimizer::title(settings.preset) + QStringLiteral(" policy ") +
                VideoOptimizer::title(settings.outputPolicy));
    const auto count = context.inputs.size();
    for (qsizetype i = 0; i < count; ++i) {
        const QString input = QFileInfo(context.inputs[i]).absoluteFilePath();
        const QString name = QFileInfo(input).fileName();
        // The try sits inside the loop so that the failure line can name the input it belongs to.
        try {
            context.log(QStringLiteral("smoke case %1/%2: %3").arg(i + 1).arg(count).arg(name));
            // Any return that does not throw counts as success; the result is not looked at here.
            VideoOptimizer::optimize(input, settings, SmokeTestHarness::traceEvents(context.log));
            context.log(QStringLiteral("smoke case ok: ") + name);
        } catch (...) {
            context.log(QStringLiteral("smoke case failed: ") + name + QLatin1Char(' ') + describeCurrentException());
            // The first failure ends the case, and the inputs after it are not tried.
            return;
        }
    }
}

}  // namespace kivo::SmokeTestCases
