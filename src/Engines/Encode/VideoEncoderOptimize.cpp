/*
 * Shrinks a video by one of three routes, chosen from a single plan made at the start. A source
 * that already fits is exported as a copy; otherwise the in-process transcode runs, and ffmpeg
 * takes over if that throws anything but a cancellation. Each route gets the same output path, and
 * the two callbacks, both optional, tell the caller which route and stage is running.
 */
#include "Engines/Encode/ExportSteps.h"
#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Engines/Shared/EngineOutput.h"
#include "Models/VideoJob.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/ToolPaths.h"

#include <QDir>

namespace kivo::VideoEncoder {

namespace {

void report(const StageUpdate& stageUpdate, const QString& stage) {
    if (stageUpdate) stageUpdate(stage);
}

OptimizationPlan ffmpegPlan(const OptimizePlanner::Plan& plan) {
    return OptimizationPlan{plan.targetSize, plan.videoBitRate, plan.frameRate, plan.sourceTransform};
}

// An exception_ptr can't be inspected directly, so it is rethrown here to reach its text. The
// pointer must not be null; anything not derived from std::exception becomes "unknown error".
QString describeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

QString rawValue(OptimizationRoute route) {
    return route == OptimizationRoute::passthrough ? QStringLiteral("Passthrough") : QStringLiteral("Re-encode");
}

std::optional<OptimizationRoute> optimizationRouteFromRawValue(QStringView raw) {
    for (OptimizationRoute route : {OptimizationRoute::passthrough, OptimizationRoute::reencode}) {
        // Compares against rawValue() itself, so parsing and printing can't drift apart.
        if (raw == rawValue(route)) return route;
    }
    return std::nullopt;
}

QString optimizeOutputURL(const QString& input) {
    return VideoExportNaming::outputURL(input, QString(), QStringLiteral("mp4"), QString::fromLatin1(optimizeSuffixKey));
}

void prepareOutputPath(const QString& input, const QString& output) { EngineOutput::checkPlace(input, output); }

QString fallbackFFmpegPath() {
    if (const std::optional<QString> found = ToolLookup::ffmpeg()) return *found;
    const QStringList folders = ToolLookup::searchFolders();
    // With no search folders the result is /usr/bin/ffmpeg; whether the file exists is not checked
    // here.
    return QDir(folders.isEmpty() ? QStringLiteral("/usr/bin") : folders.back()).filePath(QStringLiteral("ffmpeg"));
}

QString optimize(const QString& input, const RouteUpdate& routeUpdate, const StageUpdate& stageUpdate,
                 const Progress& progress) {
    return optimizeInto(input, optimizeOutputURL(input), routeUpdate, stageUpdate, progress);
}

QString optimizeInto(const QString& input, const QString& output, const RouteUpdate& routeUpdate,
                     const StageUpdate& stageUpdate, const Progress& progress) {
    // Opened before the first stage is reported, so if this throws, the caller has seen neither
    // stage nor route.
    const MediaAsset asset(input);
    report(stageUpdate, QStringLiteral("Inspecting source"));
    const OptimizePlanner::Plan plan = OptimizePlanner::decide(asset, input);

    if (plan.shouldSkip) {
        if (routeUpdate) routeUpdate(OptimizationRoute::passthrough);
        report(stageUpdate, QStringLiteral("Passthrough export"));
        // Outside the try below: a failed copy goes straight to the caller and is not retried as a
        // re-encode.
        return ExportSteps::run(Composition::fromAsset(input), ExportPreset::passthrough, input, output, progress);
    }

    if (routeUpdate) routeUpdate(OptimizationRoute::reencode);
    report(stageUpdate, QStringLiteral("Native transcode"));
    std::exception_ptr nativeFailure;
    try {
        // Inside the try, so a refusal thrown here leads to ffmpeg just as a failed transcode
        // does.
        ToolLookup::refuseInProcessRouteForTesting();
        return nativeTranscodeInto(input, output, plan, stageUpdate, progress);
    } catch (const CancellationError&) {
        // Must precede the catch-all, or cancelling the task would start the ffmpeg route instead
        // of ending the run.
        throw;
    } catch (...) {
        nativeFailure = std::current_exception();
    }
    report(stageUpdate, QStringLiteral("Native transcode error: ") + describeFailure(nativeFailure));
    report(stageUpdate, QStringLiteral("Native transcode failed, fallback ffmpeg"));
    return ffmpegTranscode(fallbackFFmpegPath(), input, output, ffmpegPlan(plan), stageUpdate, progress);
}

}  // namespace kivo::VideoEncoder
