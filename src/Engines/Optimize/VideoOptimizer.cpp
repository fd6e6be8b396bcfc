// The Smart Optimize driver: inspect, measure motion, score, gate, then either the copy fast
// path or encode, check and apply the output policy; and the batch over many files.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SourceChecks.h"
#include "Engines/Shared/SourceReplacement.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/WrittenOutputs.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace kivo::VideoOptimizer {

namespace {

using Clock = std::chrono::steady_clock;

void say(const LogUpdate& logUpdate, const QString& line) {
    if (logUpdate) logUpdate(line);
}

void report(const ProgressUpdate& progress, double value) {
    if (progress) progress(value);
}

// The batch's progress, shared by the callbacks of its files. A file's progress callback can
// still be called after the file ended, even after the batch returned: the encoder posts some
// values to the GUI thread. Such late values are dropped, so the batch's progress never goes
// back to an earlier file and nothing reaches the caller's closure once the batch returned. The
// caller's closure is called under the lock, one value at a time, in the order they were passed.
class BatchProgress {
public:
    BatchProgress(ProgressUpdate progress, int total) : progress_(std::move(progress)), total_(total) {}

    // File `index` is at fraction `p` of its own work.
    void file(int index, double p) {
        std::lock_guard lock(mutex_);
        if (index != current_ || !progress_) return;
        progress_((index + p) / total_);
    }
    // File `index` ended (done or failed): the batch is at (index + 1) / total.
    void close(int index) {
        std::lock_guard lock(mutex_);
        current_ = index + 1;
        if (progress_) progress_(static_cast<double>(index + 1) / total_);
    }
    // The batch returned: no value passes any more.
    void end() {
        std::lock_guard lock(mutex_);
        current_ = -1;
        progress_ = {};
    }

private:
    std::mutex mutex_;
    ProgressUpdate progress_;
    const int total_;
    int current_ = 0;  // the file whose values pass; -1 once the batch returned
};

double mbpsOf(const SourceInfo& source) { return static_cast<double>(source.bitRate) / 1'000'000.0; }

// The bit rate the smart gate calls low enough already, by the longer side and frame rate.
std::int64_t smartThreshold(const SourceInfo& source) {
    const double longer = source.longerSide();
    const double base = longer < 700    ? 600'000
                        : longer < 1000 ? 900'000
                        : longer < 1700 ? 1'400'000
                        : longer < 3000 ? 3'000'000
                                        : 6'000'000;
    return roundToInt64((source.fps > 30 ? 1.25 : 1.0) * base);
}

double gateMbpsLevel(double longerSide) {
    if (longerSide < 1000) return 2;
    if (longerSide < 1700) return 5;
    if (longerSide < 3000) return 12;
    return 20;
}

MotionProfile measureMotion(const QString& input, const SourceInfo& source, const Settings& settings,
                            const LogUpdate& logUpdate) {
    if (settings.mode == Mode::force) {
        say(logUpdate, QStringLiteral("stage inspect motion=skipped reason=force"));
        return MotionProfile::unmeasured();
    }
    if (settings.preset == QualityPreset::fast) {
        say(logUpdate, QStringLiteral("stage inspect motion=skipped reason=fast preset"));
        return MotionProfile::unmeasured();
    }
    const Clock::time_point mark = Clock::now();
    MotionProfile motion = inspectMotion(input, source);
    say(logUpdate, QStringLiteral("stage inspect motion=done t=") + secondsSince(mark) + QStringLiteral(" route=") +
                       motion.routeTitle());
    return motion;
}

// The result of a file left as it was (the source is its own output).
Result keptSource(const QString& input, const SourceInfo& source, const SmartAnalysis& analysis, const QString& reason) {
    Result result;
    result.inputURL = input;
    result.outputURL = input;
    result.didOptimize = false;
    result.originalSize = source.fileSizeBytes;
    result.optimizedSize = source.fileSizeBytes;
    result.processingTime = 0;
    result.originalBitRate = source.bitRate;
    result.optimizedBitRate = source.bitRate;
    result.originalCodec = source.videoCodecName;
    result.newCodec = source.videoCodecName;
    result.route = analysis.route;
    result.reason = reason;
    return result;
}

Result fastPath(const QString& input, const SourceInfo& source, const Settings& settings, const SmartAnalysis& analysis,
                const QString& reason, Clock::time_point start, const ProgressUpdate& progress, const LogUpdate& logUpdate) {
    say(logUpdate, QStringLiteral("stage fast-path=copy reason=") + reason + QStringLiteral(" quality=") +
                       Numbers::fixed(analysis.qualityScore, 2) + QStringLiteral(" t=") + secondsSince(start));
    QString output = input;
    if (const auto destination = outputURL(input, settings.outputPolicy)) {
        if (settings.outputPolicy == OutputPolicy::backup) {
            // Never over an earlier backup: the copy takes a free name beside it.
            const QFileInfo named(*destination);
            output = FileOps::keepBackup(input, named.absolutePath(), FileOps::BackupMethod::copy, named.fileName());
        } else {
            output = OutputNames::claim(input, *destination, RunEvents{{}, {}, logUpdate, {}});
            EngineOutput::checkPlace(input, output);
            FileOps::copyFile(input, output);
            WrittenOutputs::record(output);
        }
        report(progress, 1.0);
        say(logUpdate, QStringLiteral("stage copy=done t=") + secondsSince(start));
    }
    Result result = keptSource(input, source, analysis, reason);
    result.outputURL = output;
    return result;
}

void logEncodeDecision(const SourceInfo& source, const SmartAnalysis& analysis, Clock::time_point encodeMark,
                       const LogUpdate& logUpdate) {
    say(logUpdate, QStringLiteral("source codec=") + source.videoCodecName.value_or(QStringLiteral("nil")) +
                       QStringLiteral(" audio=") + source.audioCodecName.value_or(QStringLiteral("nil")) +
                       QStringLiteral(" size=") + QString::number(roundToInt64(std::trunc(source.size.width()))) +
                       QLatin1Char('x') + QString::number(roundToInt64(std::trunc(source.size.height()))) +
                       QStringLiteral(" fps=") + Numbers::describe(source.fps));
    const MotionProfile& motion = analysis.motion;
    say(logUpdate, QStringLiteral("quality score=") + Numbers::fixed(analysis.qualityScore, 2) + QStringLiteral(" motion=") +
                       motion.routeTitle() + QStringLiteral(" confidence=") + Numbers::fixed(motion.confidenceScore, 2) +
                       QStringLiteral(" scene=") + Numbers::fixed(motion.sceneCutRate, 2) + QStringLiteral(" variance=") +
                       Numbers::fixed(motion.sampleVariance, 2));
    say(logUpdate, QStringLiteral("decision route=") + analysis.route + QStringLiteral(" reason=") +
                       analysis.skipReason.value_or(QStringLiteral("encode")) + QStringLiteral(" target=") +
                       mbpsText(static_cast<double>(analysis.targetBitrate)) + QStringLiteral(" cq=") +
                       QString::number(analysis.cq));
    say(logUpdate, QStringLiteral("stage encode=running t=") + secondsSince(encodeMark) + QStringLiteral(" route=native"));
}

// An earlier fast-path copy of `input` ("<name>.optimized.<ext>") gives way to the new encode at
// `placed`, once that is in place: only a copy the app wrote itself and that is unchanged since,
// never a file of this run (an input, or another input's output). A failed removal is ignored.
void removeEarlierCopy(const QString& input, const QString& placed) {
    const QString earlier = *outputURL(input, OutputPolicy::copy);
    const QString standardized = FileOps::standardizedPath(earlier);
    if (standardized == FileOps::standardizedPath(placed) || standardized == FileOps::standardizedPath(input)) return;
    if (const auto run = OutputNames::current(); run && run->holds(earlier)) return;
    if (!WrittenOutputs::wasWrittenByApp(earlier)) return;
    if (FileOps::removeFileIfPresent(earlier)) WrittenOutputs::forget(earlier);
}

// A hidden work name beside `output` for the encode being made and checked. Short (not the output's
// name with more added), since the encoders write their own work file beside it in turn.
QString workPathBeside(const QString& output) {
    return QDir(QFileInfo(output).absolutePath())
        .filePath(QLatin1Char('.') + FileOps::newUuidString() + QStringLiteral(".partial.mp4"));
}

// The first SSIM of an encode, measured on a task of its own; stopped and waited for when it goes
// unused.
class MeasuringSSIM {
public:
    MeasuringSSIM(const std::optional<QString>& output, const QString& input, double duration) {
        if (!output) return;
        task_ = Task::run(std::string("ssim"), Task::currentCancellation(), [input, output = *output, duration] {
            const Clock::time_point mark = Clock::now();
            const std::optional<double> ssim = evaluateSSIM(input, output, duration);
            return MeasuredSSIM{ssim, std::chrono::duration<double>(Clock::now() - mark).count()};
        });
    }
    ~MeasuringSSIM() {
        task_.cancel();
        task_.wait();
    }
    MeasuringSSIM(const MeasuringSSIM&) = delete;
    MeasuringSSIM& operator=(const MeasuringSSIM&) = delete;

    // What validateAndMaybeRetry takes: the measurement's result (its error thrown), or nothing
    // when none was started.
    std::function<MeasuredSSIM()> result() const {
        if (!task_.isValid()) return {};
        return [task = task_] { return task.result(); };
    }

private:
    TaskHandle<MeasuredSSIM> task_;
};

Result encodePath(const QString& input, const SourceInfo& source, const Settings& settings, const SmartAnalysis& analysis,
                  Clock::time_point start, const ProgressUpdate& progress, const LogUpdate& logUpdate) {
    const Clock::time_point encodeMark = Clock::now();
    const bool replacesSource = settings.outputPolicy == OutputPolicy::overwrite;
    // The new file is an MP4 of the source's picture and every sound track: it may take the
    // source's place only when that keeps what the source has (subtitles are not carried).
    // Decided from the source before any work, so a source that stays costs no encode.
    if (replacesSource) SourceReplacement::checkCanBeKept(input, {.everyAudio = true});
    const QString destination = replacesSource ? encodedOutputURL(input, settings.outputPolicy)
                                               : OutputNames::claim(input, encodedOutputURL(input, settings.outputPolicy),
                                                                    RunEvents{{}, {}, logUpdate, {}});
    // A folder or a link where the output goes is refused before any work, as the encoders do.
    if (const QFileInfo place(destination); (place.exists() || place.isSymLink()) && !FileOps::isRegularFile(destination)) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, destination + QStringLiteral(": not a plain file"));
    }
    logEncodeDecision(source, analysis, encodeMark, logUpdate);

    // The encode is written and checked under a work name, and takes its final name only once
    // every check passed: a run stopped at any moment (a failed check, a cancel, a kill) leaves no
    // unchecked file under that name. The work file goes on every way out, and after a kill at
    // the next start.
    const FileOps::PartialOutput work(destination, workPathBeside(destination));
    const QString& url = work.path();
    std::optional<QString> lastRoute;
    EncodeCallbacks callbacks;
    callbacks.routeUpdate = [&](const QString& route) {
        lastRoute = route;
        say(logUpdate, QStringLiteral("route=") + route);
    };
    callbacks.stageUpdate = [&](const QString& text) { say(logUpdate, QStringLiteral("stage ") + text); };
    callbacks.progress = progress;
    encodeFunction()(input, url, std::nullopt, callbacks);

    say(logUpdate, QStringLiteral("stage encode=done t=") + secondsSince(encodeMark));
    const std::int64_t size = outputFileSize(url);
    Result first;
    first.inputURL = input;
    first.outputURL = url;
    first.didOptimize = true;
    first.originalSize = source.fileSizeBytes;
    first.optimizedSize = size;
    first.processingTime = std::chrono::duration<double>(Clock::now() - encodeMark).count();
    first.originalBitRate = source.bitRate;
    first.optimizedBitRate = roundToInt64(static_cast<double>(size) * 8.0 / source.duration);
    first.originalCodec = source.videoCodecName;
    first.newCodec = encodedCodec(lastRoute, source);
    first.route = analysis.route;
    first.reason = QStringLiteral("target ") + mbpsText(static_cast<double>(analysis.targetBitrate)) +
                   QStringLiteral(" from ") + mbpsText(static_cast<double>(source.bitRate));

    // The output's SSIM is measured while its timeline is checked; the quality check takes it
    // once the timeline passed. On any other way out the measurement is stopped and waited for
    // (before the work file goes).
    MeasuringSSIM measuring(checksQuality(settings) ? std::optional(url) : std::nullopt, input, source.duration);

    const Clock::time_point timelineMark = Clock::now();
    say(logUpdate, QStringLiteral("stage validate timeline=running t=") + secondsSince(encodeMark));
    validateEncodedTimeline(url, input, source, logUpdate);
    validateOutputPictureOrder(url, logUpdate);
    say(logUpdate, QStringLiteral("stage validate timeline=done t=") + secondsSince(timelineMark));

    const Clock::time_point qualityMark = Clock::now();
    say(logUpdate, QStringLiteral("stage validate quality=running t=") + secondsSince(encodeMark));
    Result result = validateAndMaybeRetry(input, url, source, settings, analysis, first, encodeMark, logUpdate, progress,
                                          measuring.result());
    say(logUpdate, QStringLiteral("stage validate quality=done t=") + secondsSince(qualityMark));

    if (replacesSource) {
        const std::int64_t encodedSize = outputFileSize(url);
        if (encodedSize >= source.fileSizeBytes) {
            // Not smaller: the source stays, and the new file goes with the work file.
            say(logUpdate, QStringLiteral("overwrite kept the source: the new file (") + QString::number(encodedSize) +
                               QStringLiteral(" bytes) is not smaller than the source (") +
                               QString::number(source.fileSizeBytes) + QStringLiteral(" bytes)"));
            return keptSource(input, source, analysis, QStringLiteral("result not smaller than the source"));
        }
        SourceReplacement::checkKeepsStreams(input, url);
    }
    result.outputURL = finalizeOutput(url, input, destination, settings.outputPolicy);
    if (!replacesSource) WrittenOutputs::record(result.outputURL);
    // An old fast-path copy of this file is replaced by the new encode; a backup never is.
    if (settings.outputPolicy == OutputPolicy::copy) removeEarlierCopy(input, result.outputURL);

    say(logUpdate, QStringLiteral("optimize total=") + secondsSince(start) + QStringLiteral(" route=") + result.route +
                       QStringLiteral(" reason=") + result.reason);
    if (settings.mode == Mode::automatic && result.optimizedSize >= 1 && result.compressionRatio() > 1.8) {
        say(logUpdate, QStringLiteral("quality warning: strong compression ratio ") +
                           Numbers::fixed(result.compressionRatio(), 2));
    }
    return result;
}

}  // namespace

QString secondsSince(Clock::time_point mark) {
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - mark).count(), 0.0);
    return Numbers::fixed(seconds, 3) + QStringLiteral("s");
}

QString mbpsText(double bitsPerSecond) { return Numbers::fixed(bitsPerSecond / 1'000'000.0, 1) + QStringLiteral(" Mbps"); }

double qualityScore(const SourceInfo& source, const Settings& settings, const MotionProfile& motion) {
    const double longer = source.longerSide();
    double score = longer < 1000 ? 0.24 : longer < 1700 ? 0.5 : longer < 3000 ? 0.73 : 0.88;
    if (source.fps / 60 > 0) score += 0.18 * std::min(source.fps / 60, 1.0);
    const QString codec = source.videoCodecName.value_or(QString()).toLower();
    score += source.hasEfficientCodec() ? 0.18 : codec == u"h264" ? 0.10 : 0.06;
    const double mbps = mbpsOf(source);
    if (mbps / 20 > 0) score += 0.26 * std::min(mbps / 20, 1.0);
    if (source.duration / 900 > 0) score += 0.1 * std::min(source.duration / 900, 1.0);
    score += 0.12 * (settings.minimumVisualQuality - 0.9);
    score -= 0.16 * motion.sceneCutRate + 0.08 * motion.complexityScore;
    if (std::isnan(score)) return 0;
    return std::clamp(score, 0.0, 1.0);
}

std::optional<QString> smartGateReason(const SourceInfo& source, const Settings& settings, double score, std::int64_t target) {
    const std::int64_t bitRate = source.bitRate;
    const double saving =
        bitRate >= 1 ? (1.0 - static_cast<double>(target) / static_cast<double>(bitRate)) * 100.0 : 0.0;
    const double bpp = source.bitratePerPixelPerFrame();
    const double mbps = mbpsOf(source);
    const double minimumBytes = std::trunc(settings.minimumSizeMB * 1024 * 1024);

    if (static_cast<double>(source.fileSizeBytes) < minimumBytes && (bitRate < 1 || saving < 8)) {
        return QStringLiteral("small file");
    }
    if (source.duration < 8 && (bitRate < 1 || saving < 12)) {
        return QStringLiteral("short clip, saving not worth quality risk");
    }
    if (bitrateFloor(source) >= bitRate || bpp < 0.0012) return QStringLiteral("source bitrate already near quality floor");
    if (bitRate <= smartThreshold(source)) return QStringLiteral("already below smart threshold");
    if (source.hasEfficientCodec() && mbps <= settings.bitrateThresholdMbps && bpp < 0.0028) {
        return QStringLiteral("already efficient");
    }
    if (mbps <= gateMbpsLevel(source.longerSide()) && bpp < 0.003 && score >= 0.86) {
        return QStringLiteral("bitrate already within smart gate");
    }
    return std::nullopt;
}

SmartAnalysis analyze(const SourceInfo& source, const Settings& settings, const MotionProfile& motion) {
    SmartAnalysis analysis;
    analysis.qualityScore = qualityScore(source, settings, motion);
    analysis.motion = motion;
    switch (settings.mode) {
    case Mode::disabled:
        analysis.shouldSkip = true;
        analysis.skipReason = QStringLiteral("disabled by user");
        analysis.route = QStringLiteral("Off");
        analysis.targetBitrate = source.bitRate;
        analysis.cq = cq(settings.preset);
        break;
    case Mode::force:
        analysis.skipReason = QStringLiteral("forced by user");
        analysis.route = QStringLiteral("Force");
        analysis.targetBitrate = targetBitrate(source, settings, motion);
        analysis.cq = cqValue(analysis.targetBitrate, source, settings);
        break;
    case Mode::automatic:
        analysis.route = motion.routeTitle();
        analysis.targetBitrate = targetBitrate(source, settings, motion);
        analysis.cq = cqValue(analysis.targetBitrate, source, settings);
        analysis.skipReason = smartGateReason(source, settings, analysis.qualityScore, analysis.targetBitrate);
        analysis.shouldSkip = analysis.skipReason.has_value();
        break;
    }
    return analysis;
}

std::optional<QString> fastPathReason(const SourceInfo& source, const Settings& settings, const SmartAnalysis& analysis) {
    if (settings.mode == Mode::force) return std::nullopt;
    const bool goodEnough = mbpsOf(source) <= 0.88 * settings.bitrateThresholdMbps ||
                            analysis.targetBitrate >= source.bitRate * 99 / 100;
    if (!analysis.shouldSkip && !goodEnough) return std::nullopt;
    return analysis.skipReason.value_or(QStringLiteral("already good enough"));
}

static Result optimizeOnce(const QString& inputPath, const Settings& settings, const RunEvents& events) {
    const ProgressUpdate& progress = events.progress;
    const LogUpdate& logUpdate = events.log;
    const QString input = QFileInfo(inputPath).absoluteFilePath();
    const Clock::time_point start = Clock::now();
    say(logUpdate, QStringLiteral("optimize start file=") + QFileInfo(input).fileName());

    const Clock::time_point inspectMark = Clock::now();
    // A file cut short or damaged fails here, before any route: neither a copy of it nor an encode
    // of what is left takes the place of an earlier output. Its packets are read while ffprobe
    // inspects it; an inspection that fails is reported first.
    const TaskHandle<void> readable =
        Task::run(std::string("source check"), Task::currentCancellation(), [input] { SourceChecks::requireReadable(input); });
    const SourceInfo source = [&] {
        try {
            return inspect(input);
        } catch (...) {
            readable.cancel();
            readable.wait();
            throw;
        }
    }();
    readable.result();
    say(logUpdate, QStringLiteral("stage inspect source=done t=") + secondsSince(inspectMark));

    const MotionProfile motion = measureMotion(input, source, settings, logUpdate);

    const Clock::time_point gateMark = Clock::now();
    const SmartAnalysis analysis = analyze(source, settings, motion);
    say(logUpdate, QStringLiteral("stage smart gate=done t=") + secondsSince(gateMark) + QStringLiteral(" route=") +
                       analysis.route + QStringLiteral(" reason=") + analysis.skipReason.value_or(QStringLiteral("encode")) +
                       QStringLiteral(" target=") + mbpsText(static_cast<double>(analysis.targetBitrate)) +
                       QStringLiteral(" cq=") + QString::number(analysis.cq));

    if (const auto reason = fastPathReason(source, settings, analysis)) {
        return fastPath(input, source, settings, analysis, *reason, start, progress, logUpdate);
    }
    return encodePath(input, source, settings, analysis, start, progress, logUpdate);
}

Result optimize(const QString& input, const Settings& settings, const RunEvents& events) {
    return Log::reportingFailure(lcEncode(), events, QFileInfo(input).absoluteFilePath(),
                                 [&] { return optimizeOnce(input, settings, events); });
}

std::vector<Result> optimizeBatch(const QStringList& inputs, const Settings& settings, const RunEvents& events,
                                  const FileEndUpdate& fileEnded) {
    // The batch is one run: no file's output replaces another file of it, nor another output.
    std::shared_ptr<OutputNames::Reservation> names = OutputNames::current();
    if (!names) names = std::make_shared<OutputNames::Reservation>();
    names->addInputs(inputs);
    const OutputNames::Binding binding(names);
    const ProgressUpdate& progress = events.progress;
    const LogUpdate& logUpdate = events.log;
    std::vector<Result> results;
    const int total = std::max<int>(static_cast<int>(inputs.size()), 1);
    const auto batchProgress = std::make_shared<BatchProgress>(progress, total);
    // Ends the batch's progress on every way out, a cancellation included.
    struct EndOnExit {
        BatchProgress& batch;
        ~EndOnExit() { batch.end(); }
    } endOnExit{*batchProgress};
    for (int i = 0; i < inputs.size(); ++i) {
        const QString name = QFileInfo(inputs[i]).fileName();
        const QString position = QString::number(i + 1) + QLatin1Char('/') + QString::number(total);
        say(logUpdate, QStringLiteral("item ") + position + QStringLiteral(": ") + name);
        // The file's callbacks own what they use: they may run after this call returned.
        const ProgressUpdate fileProgress = [batchProgress, i](double p) { batchProgress->file(i, p); };
        const LogUpdate fileLog = [logUpdate, prefix = QLatin1Char('[') + position + QStringLiteral("] ")](
                                      const QString& line) { say(logUpdate, prefix + line); };
        FileEnd end;
        end.input = QFileInfo(inputs[i]).absoluteFilePath();
        try {
            RunEvents fileEvents;
            fileEvents.progress = fileProgress;
            fileEvents.log = fileLog;
            Result result = optimize(inputs[i], settings, fileEvents);
            // Left as it was: the source is its own output and nothing new was written.
            const bool kept = !result.didOptimize && FileOps::standardizedPath(result.outputURL) ==
                                                         FileOps::standardizedPath(end.input);
            end.outcome = kept ? FileOutcome::skipped : FileOutcome::done;
            end.result = result;
            results.push_back(std::move(result));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            end.outcome = FileOutcome::failed;
            end.cause = describe(error);
            end.detail = describeReason(error);
        } catch (...) {
            end.outcome = FileOutcome::failed;
            end.cause = describeCurrentException();
        }
        if (end.outcome == FileOutcome::failed) {
            say(logUpdate, QStringLiteral("failed: ") + name + QLatin1Char(' ') + end.cause);
        }
        if (fileEnded) fileEnded(end);
        batchProgress->close(i);
    }
    return results;
}

}  // namespace kivo::VideoOptimizer
