// The checks of an encoded file: its timeline (stream starts) and its SSIM against the source,
// with up to two re-encodes at a higher rate when the SSIM falls short.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/LibavInput.h"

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

// A file whose SSIM could not be measured passes as it is, except under the overwrite policy:
// there it would replace the source unchecked, so it is removed and the file fails.
Result unmeasuredResult(const Result& result, const QString& outputURL, const Settings& settings, double minimum,
                        const LogUpdate& logUpdate) {
    if (settings.outputPolicy != OutputPolicy::overwrite) return result;
    FileOps::removeFile(outputURL);
    say(logUpdate, QStringLiteral("failed quality check: ssim=unavailable min=") + Numbers::fixed(minimum, 4));
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
}

}  // namespace

std::int64_t outputFileSize(const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile()) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
    return std::max<std::int64_t>(file.size(), 1);
}

void validateOutputTimeline(const QString& output, const LogUpdate& logUpdate, double warningLimit, double failLimit) {
    const ProbeFacts facts = probe(output);
    const double offset = std::max(facts.videoStart, std::abs(facts.videoStart - facts.audioStart));
    if (offset > failLimit) {
        say(logUpdate, QStringLiteral("timeline validate failed: start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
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
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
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

std::vector<std::int64_t> keyFrameMicroseconds(const QString& path) {
    std::vector<std::int64_t> keys;
    try {
        const libav::InputFile file = libav::InputFile::open(path);
        const int index = av_find_best_stream(file.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) return keys;
        AVStream* stream = file->streams[index];
        // "-ss" counts from the file's start time.
        const std::int64_t fileStart = file->start_time == AV_NOPTS_VALUE ? 0 : file->start_time;
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
            if (!entry || !(entry->flags & AVINDEX_KEYFRAME) || entry->timestamp == AV_NOPTS_VALUE) continue;
            // Rounded up: a seek to this time must not land on the key frame before.
            const std::int64_t time =
                av_rescale_q_rnd(entry->timestamp, stream->time_base, AV_TIME_BASE_Q, AV_ROUND_UP) - fileStart;
            keys.push_back(time);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        keys.clear();  // not readable here: the windows start where they were planned
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::int64_t alignedWindowStart(std::int64_t planned, std::int64_t latest, const std::vector<std::int64_t>& sourceKeys,
                                const std::vector<std::int64_t>& outputKeys) {
    planned = std::clamp<std::int64_t>(planned, 0, std::max<std::int64_t>(latest, 0));
    // What a window starting at `time` decodes in vain: from each file's key frame before it.
    const auto leadIn = [](const std::vector<std::int64_t>& keys, std::int64_t time) -> std::int64_t {
        const auto after = std::upper_bound(keys.begin(), keys.end(), time);
        return after == keys.begin() ? 0 : time - *std::prev(after);
    };
    const auto cost = [&](std::int64_t time) { return leadIn(sourceKeys, time) + leadIn(outputKeys, time); };
    std::int64_t best = planned;
    std::int64_t bestCost = cost(planned);
    for (const std::vector<std::int64_t>* keys : {&sourceKeys, &outputKeys}) {
        for (const std::int64_t key : *keys) {
            if (key > planned || key < planned - kWindowAlignmentReach || key < 0) continue;
            const std::int64_t keyCost = cost(key);
            if (keyCost < bestCost || (keyCost == bestCost && key > best)) {
                best = key;
                bestCost = keyCost;
            }
        }
    }
    return best;
}

QStringList ssimArguments(const QString& input, const QString& output, std::int64_t startMicroseconds, double length) {
    const QString start = Numbers::fixed(static_cast<double>(startMicroseconds) / 1e6, 6);
    const QString span = Numbers::fixed(length, 2);
    // Two decoder threads per input, as for the motion samples. The source is compared at the
    // output's size (an odd-sized source is encoded at the even size below); frames of equal
    // size pass the scaler untouched.
    return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("info"),
            QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-ss"), start, QStringLiteral("-t"), span,
            QStringLiteral("-i"), QFileInfo(input).absoluteFilePath(), QStringLiteral("-threads"), QStringLiteral("2"),
            QStringLiteral("-ss"), start, QStringLiteral("-t"), span, QStringLiteral("-i"),
            QFileInfo(output).absoluteFilePath(), QStringLiteral("-filter_complex"),
            QStringLiteral("[0:v]setpts=PTS-STARTPTS,fps=30[s0];[1:v]setpts=PTS-STARTPTS,fps=30[s1];"
                           "[s0][s1]scale2ref[v0][v1];[v0][v1]ssim=stats_file=-"),
            QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
}

namespace {

std::optional<double> measureWindow(const QString& input, const QString& output, std::int64_t startMicroseconds,
                                    double length) {
    try {
        const ChildProcess::Output run =
            ChildProcess::run(ffmpegBinaryPath(), ssimArguments(input, output, startMicroseconds, length));
        if (!run.status.success()) return std::nullopt;
        return parseSSIM(run.standardError);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return std::nullopt;  // ffmpeg missing or not startable: this sample is not measured
    }
}

std::int64_t microseconds(double seconds) { return std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0; }

}  // namespace

std::optional<double> evaluateSSIMSample(const QString& input, const QString& output, double duration, double point) {
    const double length = ssimPlan(duration).segmentDuration;
    const std::int64_t start = alignedWindowStart(microseconds(segmentStart(duration, point, length)),
                                                  microseconds(std::max(duration - length, 0.0)),
                                                  keyFrameMicroseconds(input), keyFrameMicroseconds(output));
    return measureWindow(input, output, start, length);
}

std::optional<double> evaluateSSIM(const QString& input, const QString& output) {
    const double duration = inspect(input).duration;
    const SamplePlan plan = ssimPlan(duration);
    const std::vector<std::int64_t> sourceKeys = keyFrameMicroseconds(input);
    const std::vector<std::int64_t> outputKeys = keyFrameMicroseconds(output);
    const std::int64_t latest = microseconds(std::max(duration - plan.segmentDuration, 0.0));
    std::vector<double> samples;
    for (const double point : plan.points) {
        const std::int64_t planned = microseconds(segmentStart(duration, point, plan.segmentDuration));
        const std::int64_t start = alignedWindowStart(planned, latest, sourceKeys, outputKeys);
        if (const auto sample = measureWindow(input, output, start, plan.segmentDuration)) samples.push_back(*sample);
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
    // Nothing could be measured: the file is not failed for it, and no number is made up; but
    // an unchecked file never replaces the source.
    if (!ssim) return unmeasuredResult(initialResult, outputURL, settings, minimum, logUpdate);
    if (*ssim >= minimum) return initialResult;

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

    if (!ssim) {
        Result unmeasured = initialResult;
        unmeasured.outputURL = outputURL;
        unmeasured.optimizedSize = size;
        unmeasured.optimizedBitRate = bitRate;
        unmeasured.processingTime = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.0);
        unmeasured.newCodec = retried ? encodedCodec(lastRoute, source) : initialResult.newCodec;
        unmeasured.reason = QStringLiteral("validated ssim unavailable");
        return unmeasuredResult(unmeasured, outputURL, settings, minimum, logUpdate);
    }
    if (*ssim >= minimum) {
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
        result.reason = QStringLiteral("validated ssim ") + Numbers::fixed(*ssim, 4);
        return result;
    }
    FileOps::removeFile(outputURL);
    say(logUpdate, QStringLiteral("failed quality check: ssim=") + Numbers::fixed(*ssim, 4) + QStringLiteral(" min=") +
                        Numbers::fixed(minimum, 4));
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
}

}  // namespace kivo::VideoOptimizer
