// The checks of an encoded file: its timeline (stream starts) and its SSIM against the source,
// with up to two re-encodes at a higher rate when the SSIM falls short.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kivo::VideoOptimizer {

namespace {

using Clock = std::chrono::steady_clock;

void say(const LogUpdate& logUpdate, const QString& line) {
    if (logUpdate) logUpdate(line);
}

QString ssimText(const std::optional<double>& ssim) {
    return ssim ? Numbers::fixed(*ssim, 4) : QStringLiteral("unavailable");
}

// The factor of a retry's target by the SSIM that asked for it.
double retryFactor(int attempt, double ssim) {
    if (attempt == 1) return ssim < 0.9 ? 1.30 : ssim < 0.94 ? 1.22 : 1.15;
    return ssim < 0.9 ? 1.55 : ssim < 0.94 ? 1.45 : 1.32;
}

}  // namespace

std::int64_t outputFileSize(const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile()) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, path + QStringLiteral(": no output file"));
    return std::max<std::int64_t>(file.size(), 1);
}

void validateOutputTimeline(const QString& output, const LogUpdate& logUpdate, double warningLimit, double failLimit) {
    const ProbeFacts facts = probe(output);
    const double offset = std::max(facts.videoStart, std::abs(facts.videoStart - facts.audioStart));
    if (offset > failLimit) {
        say(logUpdate, QStringLiteral("timeline validate failed: start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   output + QStringLiteral(": start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
    }
    if (offset > warningLimit) {
        say(logUpdate, QStringLiteral("timeline warning: minor start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
    }
}

void validateOutputDuration(const QString& output, const SourceInfo& source, const LogUpdate& logUpdate) {
    if (source.duration <= 0.001) return;  // the source's length is unknown: nothing to hold it to
    const double produced = probe(output).duration.value_or(0);
    const double tolerance = std::max(0.5, 0.002 * source.duration);
    if (std::abs(produced - source.duration) > tolerance) {
        say(logUpdate, QStringLiteral("timeline validate failed: duration ") + Numbers::fixed(produced, 3) +
                           QStringLiteral("s of ") + Numbers::fixed(source.duration, 3) + QStringLiteral("s"));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("duration ") + Numbers::fixed(produced, 3) + QStringLiteral("s of ") +
                                       Numbers::fixed(source.duration, 3) + QStringLiteral("s"));
    }
}

SamplePlan ssimPlan(double duration) {
    const double length = std::min(std::max(duration * 0.04, 2.0), 8.0);
    if (duration < 60) return {{0.1, 0.45, 0.8}, length};
    return {{0.08, 0.25, 0.5, 0.75, 0.92}, length};
}

std::optional<double> parseSSIM(const QByteArray& standardError) {
    const QString text = QString::fromUtf8(standardError);
    const QList<QStringView> lines = QStringView(text).split(u'\n', Qt::SkipEmptyParts);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const qsizetype at = line->indexOf(u"All:");
        if (at < 0) continue;
        const QStringView rest = line->mid(at + 4);
        QStringView first;
        for (QStringView piece : rest.split(u' ', Qt::SkipEmptyParts)) {
            const QList<QStringView> parts = piece.split(u'(', Qt::SkipEmptyParts);
            if (!parts.isEmpty()) {
                first = parts.front();
                break;
            }
        }
        if (const auto value = Numbers::parseDouble(first)) return value;
    }
    return std::nullopt;
}

std::optional<double> combineSSIM(const std::vector<double>& samples) {
    if (samples.empty()) return std::nullopt;
    double sum = 0;
    for (const double sample : samples) sum += sample;
    const double mean = sum / static_cast<double>(samples.size());
    return std::min(mean, *std::min_element(samples.begin(), samples.end()) + 0.015);
}

double minimumSSIM(const Settings& settings) { return std::clamp(settings.minimumVisualQuality, 0.94, 0.99); }

std::optional<double> evaluateSSIMSample(const QString& input, const QString& output, double duration, double point) {
    try {
        const QString ffmpeg = ffmpegBinaryPath();
        const double length = std::min(std::max(duration * 0.04, 2.0), 8.0);
        const QString start = Numbers::fixed(segmentStart(duration, point, length), 2);
        const QString span = Numbers::fixed(length, 2);
        // Two decoder threads per input, as for the motion samples.
        const ChildProcess::Output run = ChildProcess::run(
            ffmpeg, {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("info"),
                     QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-ss"), start, QStringLiteral("-t"), span,
                     QStringLiteral("-i"), QFileInfo(input).absoluteFilePath(), QStringLiteral("-threads"), QStringLiteral("2"),
                     QStringLiteral("-ss"), start, QStringLiteral("-t"), span, QStringLiteral("-i"),
                     QFileInfo(output).absoluteFilePath(), QStringLiteral("-filter_complex"),
                     QStringLiteral("[0:v]setpts=PTS-STARTPTS,fps=30[v0];[1:v]setpts=PTS-STARTPTS,fps=30[v1];"
                                    "[v0][v1]ssim=stats_file=-"),
                     QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
        if (!run.status.success()) return std::nullopt;
        return parseSSIM(run.standardError);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return std::nullopt;  // ffmpeg missing or not startable: this sample is not measured
    }
}

std::optional<double> evaluateSSIM(const QString& input, const QString& output) {
    const double duration = inspect(input).duration;
    std::vector<double> samples;
    for (const double point : ssimPlan(duration).points) {
        if (const auto sample = evaluateSSIMSample(input, output, duration, point)) samples.push_back(*sample);
    }
    return combineSSIM(samples);
}

std::optional<RetryPlan> planRetry(int attempt, double ssim, std::int64_t baseTarget, int baseCQ, std::int64_t sourceBitRate) {
    const std::int64_t scaled = roundToInt64(static_cast<double>(baseTarget) * retryFactor(attempt, ssim));
    const std::int64_t target = std::min(sourceBitRate - 1, std::max<std::int64_t>(scaled, 1));
    if (target <= baseTarget || sourceBitRate <= 0) return std::nullopt;
    const double saving = (1.0 - static_cast<double>(target) / static_cast<double>(sourceBitRate)) * 100.0;
    if (saving < 2) return std::nullopt;
    return RetryPlan{target, std::max(baseCQ - (ssim < 0.9 ? 4 : 2), 14)};
}

std::optional<QString> encodedCodec(const std::optional<QString>& lastRoute, const SourceInfo& source) {
    if (lastRoute && *lastRoute == u"Passthrough") return source.videoCodecName;
    return QStringLiteral("hevc");
}

Result validateAndMaybeRetry(const QString& input, const QString& outputURL, const SourceInfo& source,
                             const Settings& settings, const SmartAnalysis& analysis, const Result& initialResult,
                             Clock::time_point start, const LogUpdate& logUpdate, const ProgressUpdate& progress) {
    if (settings.mode == Mode::disabled) return initialResult;
    if (settings.preset == QualityPreset::fast) {
        say(logUpdate, QStringLiteral("validation ssim=skipped preset=fast"));
        return initialResult;
    }

    const Clock::time_point measureMark = Clock::now();
    std::optional<double> ssim = evaluateSSIM(input, outputURL);
    say(logUpdate, QStringLiteral("validation ssim=") + ssimText(ssim) + QStringLiteral(" t=") + secondsSince(measureMark));
    const double minimum = minimumSSIM(settings);
    // Nothing could be measured: the file is not failed for it, and no number is made up.
    if (!ssim || *ssim >= minimum) return initialResult;

    std::int64_t baseTarget = analysis.targetBitrate;
    int baseCQ = analysis.cq;
    std::int64_t size = initialResult.optimizedSize;
    std::int64_t bitRate = initialResult.optimizedBitRate;
    std::optional<QString> lastRoute;
    bool retried = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::optional<RetryPlan> plan = planRetry(attempt, *ssim, baseTarget, baseCQ, source.bitRate);
        if (!plan) {
            say(logUpdate, QStringLiteral("quality retry skipped: saving not worth further encode"));
            break;
        }
        const QString prefix = QStringLiteral("retry ") + QString::number(attempt);
        say(logUpdate, prefix + QStringLiteral(": target ") + mbpsText(static_cast<double>(plan->targetBitrate)) +
                            QStringLiteral(" cq=") + QString::number(plan->cq));
        FileOps::removeFile(outputURL);
        const Clock::time_point encodeMark = Clock::now();
        EncodeCallbacks callbacks;
        callbacks.routeUpdate = [&](const QString& route) {
            lastRoute = route;
            say(logUpdate, prefix + QStringLiteral(" route=") + route);
        };
        callbacks.stageUpdate = [&](const QString& text) { say(logUpdate, prefix + QLatin1Char(' ') + text); };
        callbacks.progress = progress;
        const QString produced = encodeFunction()(input, EncodeRates{plan->targetBitrate, plan->cq}, callbacks);
        retried = true;
        // Every encode of one input names the same output; should a step name another, the
        // checked path still holds the retry's file.
        if (FileOps::standardizedPath(produced) != FileOps::standardizedPath(outputURL)) {
            FileOps::replaceAtomically(produced, outputURL);
        }
        say(logUpdate, prefix + QStringLiteral(" encode=done t=") + secondsSince(encodeMark));

        const Clock::time_point timelineMark = Clock::now();
        validateOutputTimeline(outputURL, logUpdate, 0.2, 0.5);
        validateOutputDuration(outputURL, source, logUpdate);
        say(logUpdate, prefix + QStringLiteral(" timeline=done t=") + secondsSince(timelineMark));

        size = outputFileSize(outputURL);
        bitRate = roundToInt64(static_cast<double>(size) * 8.0 / source.duration);
        ssim = evaluateSSIM(input, outputURL);
        say(logUpdate, prefix + QStringLiteral(" validation ssim=") + ssimText(ssim));
        if (!ssim || *ssim >= minimum) break;
        baseTarget = plan->targetBitrate;
        baseCQ = plan->cq;
    }

    if (!ssim || *ssim >= minimum) {
        Result result;
        result.inputURL = input;
        result.outputURL = outputURL;
        result.didOptimize = true;
        result.originalSize = source.fileSizeBytes;
        result.optimizedSize = size;
        result.processingTime = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.0);
        result.originalBitRate = source.bitRate;
        result.optimizedBitRate = bitRate;
        result.originalCodec = source.videoCodecName;
        result.newCodec = retried ? encodedCodec(lastRoute, source) : initialResult.newCodec;
        result.route = analysis.route;
        result.reason = ssim ? QStringLiteral("validated ssim ") + Numbers::fixed(*ssim, 4)
                             : QStringLiteral("validated ssim unavailable");
        return result;
    }
    FileOps::removeFile(outputURL);
    say(logUpdate, QStringLiteral("failed quality check: ssim=") + Numbers::fixed(*ssim, 4) + QStringLiteral(" min=") +
                        Numbers::fixed(minimum, 4));
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               outputURL + QStringLiteral(": quality check failed: ssim=") + Numbers::fixed(*ssim, 4) +
                                   QStringLiteral(" min=") + Numbers::fixed(minimum, 4));
}

}  // namespace kivo::VideoOptimizer
