// The checks of an encoded file: its timeline (stream starts) and its SSIM against the source,
// with up to two re-encodes at a higher rate when the SSIM falls short.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceLeadIn.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/PacketIndex.h"
#include "Platform/Media/PresentationOrder.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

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
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               outputURL + QStringLiteral(": its quality (SSIM) could not be measured, so it may not "
                                                          "replace the source"));
}

}  // namespace

std::int64_t outputFileSize(const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile()) throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, path + QStringLiteral(": no output file"));
    return std::max<std::int64_t>(file.size(), 1);
}

namespace {

// The start check of validateOutputTimeline on the output's probed facts.
void checkStartOffset(const QString& output, const ProbeFacts& facts, const LogUpdate& logUpdate, double warningLimit,
                      double failLimit, const QString& source) {
    // Counted from the source's own starts: a movie's lead-in before its first frame stays, and
    // so do the pictures before a recording's first key frame, which cannot be decoded.
    SourceLeadIn::Starts starts = SourceLeadIn::presentedStarts(source);
    starts.video += undecodableLead(source);
    const double offset = SourceLeadIn::startOffset(facts.videoStart, facts.audioStart, starts);
    if (offset > failLimit) {
        say(logUpdate, QStringLiteral("timeline validate failed: start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   output + QStringLiteral(": start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
    }
    if (offset > warningLimit) {
        say(logUpdate, QStringLiteral("timeline warning: minor start offset ") + Numbers::fixed(offset, 3) + QStringLiteral("s"));
    }
}

// The duration check of validateOutputDuration on the output's probed facts.
void checkDuration(const ProbeFacts& facts, const SourceInfo& source, const LogUpdate& logUpdate) {
    if (source.duration <= 0.001) return;  // the source's length is unknown: nothing to hold it to
    const double produced = facts.duration.value_or(0);
    const double expected = source.duration;
    const double tolerance = std::max(0.5, 0.002 * expected);
    if (std::abs(produced - expected) > tolerance) {
        say(logUpdate, QStringLiteral("timeline validate failed: duration ") + Numbers::fixed(produced, 3) +
                           QStringLiteral("s of ") + Numbers::fixed(expected, 3) + QStringLiteral("s"));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("duration ") + Numbers::fixed(produced, 3) + QStringLiteral("s of ") +
                                       Numbers::fixed(expected, 3) + QStringLiteral("s"));
    }
}

}  // namespace

void validateOutputTimeline(const QString& output, const LogUpdate& logUpdate, double warningLimit, double failLimit,
                            const QString& source) {
    checkStartOffset(output, probe(output), logUpdate, warningLimit, failLimit, source);
    validateOutputStartDecodes(output, logUpdate);
}

void validateEncodedTimeline(const QString& output, const QString& input, const SourceInfo& source,
                             const LogUpdate& logUpdate) {
    const ProbeFacts facts = probe(output);
    checkStartOffset(output, facts, logUpdate, 0.2, 0.5, input);
    validateOutputStartDecodes(output, logUpdate);
    checkDuration(facts, source, logUpdate);
    validateOutputSoundTracks(output, input, logUpdate);
}

void validateOutputSoundTracks(const QString& output, const QString& source, const LogUpdate& logUpdate) {
    const qsizetype expected = static_cast<qsizetype>(SoundTracks::all(MediaAsset(source)).size());
    const qsizetype kept = static_cast<qsizetype>(SoundTracks::all(MediaAsset(output)).size());
    if (kept >= expected) return;
    const QString detail = QStringLiteral("%1 sound track%2 of %3").arg(kept).arg(kept == 1 ? "" : "s").arg(expected);
    say(logUpdate, QStringLiteral("timeline validate failed: ") + detail);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, output + QStringLiteral(": ") + detail);
}

void validateOutputPictureOrder(const QString& output, const LogUpdate& logUpdate) {
    std::optional<double> back;
    try {
        back = shownTimesGoBack(output);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return;  // packets that cannot be read here: the start and quality checks read the file
    }
    if (!back) return;
    const QString detail = QStringLiteral("picture times go back at ") + Numbers::fixed(*back, 3) + QLatin1Char('s');
    say(logUpdate, QStringLiteral("timeline validate failed: ") + detail);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, output + QStringLiteral(": ") + detail);
}

double undecodableLead(const QString& source) {
    try {
        const VideoStart start = readVideoStart(source);
        if (!start.firstShown || !start.firstDecoded) return 0;
        const double frame = start.frameDuration > 0 ? start.frameDuration : 0.04;
        const double lead = *start.firstDecoded - *start.firstShown;
        return lead > 1.5 * frame ? lead : 0;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return 0;  // the checks that follow report a file that cannot be read
    }
}

void validateOutputStartDecodes(const QString& output, const LogUpdate& logUpdate) {
    const auto fail = [&](const QString& detail) {
        say(logUpdate, QStringLiteral("timeline validate failed: ") + detail);
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, output + QStringLiteral(": ") + detail);
    };
    VideoStart start;
    try {
        start = readVideoStart(output);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        fail(QStringLiteral("the video cannot be decoded (") + describe(error) + QLatin1Char(')'));
    }
    if (!start.firstShown) return;  // no video: nothing to see
    const double frame = start.frameDuration > 0 ? start.frameDuration : 0.04;
    if (!start.firstDecoded || *start.firstDecoded - *start.firstShown > 1.5 * frame) {
        fail(QStringLiteral("the first pictures cannot be decoded (first picture at ") +
             (start.firstDecoded ? Numbers::fixed(*start.firstDecoded - *start.firstShown, 3) + QLatin1Char('s')
                                 : QStringLiteral("none")) +
             QLatin1Char(')'));
    }
}

void validateOutputDuration(const QString& output, const SourceInfo& source, const LogUpdate& logUpdate) {
    if (source.duration <= 0.001) return;
    checkDuration(probe(output), source, logUpdate);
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

std::int64_t alignedWindowStart(std::int64_t planned, std::int64_t latest, std::optional<std::int64_t> sourceKey,
                                std::optional<std::int64_t> outputKey) {
    planned = std::clamp<std::int64_t>(planned, 0, std::max<std::int64_t>(latest, 0));
    const auto usable = [&](const std::optional<std::int64_t>& key) {
        return key && *key <= planned && *key >= 0 && planned - *key <= kWindowAlignmentReach;
    };
    // Both files decode from their key frame before the window: starting on the later of the two
    // key frames, that file decodes nothing in vain and the other less than before.
    if (!usable(sourceKey) || !usable(outputKey)) return planned;
    return std::max(*sourceKey, *outputKey);
}

SsimTimeline ssimTimeline(const QString& path) {
    SsimTimeline timeline;
    try {
        const libav::InputFile file = libav::InputFile::open(path);
        const bool movie = file->iformat && std::string_view(file->iformat->name).starts_with("mov");
        timeline.fileStart = file->start_time == AV_NOPTS_VALUE ? 0 : static_cast<double>(file->start_time) / AV_TIME_BASE;
        timeline.origin = movie ? std::min(timeline.fileStart, 0.0) : timeline.fileStart;
        timeline.exactSeek = movie;
        timeline.picture = libav::pictureStreamOf(file.get());

    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Not readable here: ffmpeg's own run reports the file.
    }
    return timeline;
}

namespace {

// How far before a window a file without an index is sought, so the seek lands before it.
constexpr double kInexactSeekLead = 5.0;

// One input of the SSIM run: sought (by key frame, no accurate seek) a little before the
// window, or at `readFrom` (the key frame such a seek lands on), timestamps kept, so the filter
// takes the window's frames by presented time.
QStringList ssimInput(const QString& path, double start, double length, const SsimTimeline& timeline,
                      std::optional<double> readFrom) {
    const double lead = timeline.exactSeek ? 0.0 : kInexactSeekLead;
    const double seek = readFrom ? std::max(*readFrom, 0.0)
                                 : std::max(timeline.origin + start - lead - timeline.fileStart, 0.0);
    // Read up to a second past the window's end. ffmpeg counts the length it reads from the key
    // frame it starts decoding at, which may lie well before the sought time.
    const double span = timeline.origin + start + length - timeline.fileStart - seek + 1.0;
    return {QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-copyts"),
            QStringLiteral("-noaccurate_seek"), QStringLiteral("-ss"), Numbers::fixed(seek, 6),
            QStringLiteral("-t"), Numbers::fixed(span, 3), QStringLiteral("-i"), QFileInfo(path).absoluteFilePath()};
}

// A file's window of frames on its presented time, at 30 fps, cropped to even sides.
QString ssimBranch(int input, double start, double length, const SsimTimeline& timeline) {
    const QString picture = timeline.picture.firstVideo ? QStringLiteral("%1:v").arg(input) : timeline.picture.specifier(input);
    return QStringLiteral("[%1]setpts=PTS-%2/TB,trim=start=%3:duration=%4,fps=30,"
                          "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0[s%5]")
        .arg(picture)
        .arg(Numbers::fixed(timeline.origin, 6), Numbers::fixed(start, 6), Numbers::fixed(length, 3))
        .arg(input);
}

}  // namespace

QStringList ssimArguments(const QString& input, const QString& output, std::int64_t startMicroseconds, double length,
                          const SsimTimeline& inputTimeline, const SsimTimeline& outputTimeline,
                          std::optional<double> inputReadFrom, std::optional<double> outputReadFrom) {
    const double start = static_cast<double>(startMicroseconds) / 1e6;
    // Two decoder threads per input, as for the motion samples. Each file's frames are taken by
    // their presented time, so files whose timestamps start elsewhere (a transport stream's
    // offset) pair frame with frame; an odd-sized source is compared cropped as it is encoded,
    // and a smaller encode with the source scaled to its size (equal sizes pass untouched).
    return QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("info")} +
           ssimInput(input, start, length, inputTimeline, inputReadFrom) +
           ssimInput(output, start, length, outputTimeline, outputReadFrom) +
           QStringList{QStringLiteral("-filter_complex"),
                       ssimBranch(0, start, length, inputTimeline) + QLatin1Char(';') +
                           ssimBranch(1, start, length, outputTimeline) +
                           QStringLiteral(";[s0][s1]scale2ref[v0][v1];[v0][v1]ssim=stats_file=-"),
                       QStringLiteral("-an"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
}

namespace {

std::int64_t microseconds(double seconds) { return std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0; }

// The key frame a seek to `time` (microseconds as "-ss" counts them) lands on in the file's
// picture, at the time it is shown; none when the file does not tell.
std::optional<std::int64_t> keyFrameAtOrBefore(libav::InputFile& file, std::int64_t time) {
    const int index = libav::pictureStream(file.get());
    if (index < 0) return std::nullopt;
    const AVStream* stream = file->streams[index];
    // "-ss" counts from the file's start time.
    const std::int64_t fileStart = file->start_time == AV_NOPTS_VALUE ? 0 : file->start_time;
    const std::int64_t target = av_rescale_q(time + fileStart, AV_TIME_BASE_Q, stream->time_base);
    // Where a seek to `time` lands, as ffmpeg's own seek before a window does.
    if (av_seek_frame(file.get(), index, target, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
    const libav::PacketPtr packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    // The first packet of the stream after the seek; a few hundred packets of other streams at
    // most come before it.
    for (int read = 0; read < 1000 && av_read_frame(file.get(), packet.get()) >= 0; ++read) {
        const bool ours = packet->stream_index == index;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const std::int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (!key || shown == AV_NOPTS_VALUE) return std::nullopt;
        // Rounded up: a seek to this time lands on this key frame, which is then kept.
        return av_rescale_q_rnd(shown, stream->time_base, AV_TIME_BASE_Q, AV_ROUND_UP) - fileStart;
    }
    return std::nullopt;
}

// The two files opened for the windows' start times; a file that cannot be opened here gives
// no key frames (its windows start where they were planned).
struct KeyFrameFinder {
    std::optional<libav::InputFile> source;
    std::optional<libav::InputFile> output;

    KeyFrameFinder(const QString& input, const QString& outputPath) : source(tryOpen(input)), output(tryOpen(outputPath)) {}

    std::int64_t windowStart(std::int64_t planned, std::int64_t latest) {
        const std::int64_t clamped = std::clamp<std::int64_t>(planned, 0, std::max<std::int64_t>(latest, 0));
        return alignedWindowStart(planned, latest, source ? keyFrameAtOrBefore(*source, clamped) : std::nullopt,
                                  output ? keyFrameAtOrBefore(*output, clamped) : std::nullopt);
    }

    // Where a seek of the source (or the output) to `seconds` ("-ss" time) starts decoding: the key
    // frame before it, when the file tells.
    std::optional<double> sourceLanding(double seconds) { return landing(source, seconds); }
    std::optional<double> outputLanding(double seconds) { return landing(output, seconds); }

    static std::optional<double> landing(std::optional<libav::InputFile>& file, double seconds) {
        if (!file) return std::nullopt;
        const auto key = keyFrameAtOrBefore(*file, std::max<std::int64_t>(microseconds(seconds), 0));
        if (!key) return std::nullopt;
        return static_cast<double>(*key) / 1e6;
    }

    static std::optional<libav::InputFile> tryOpen(const QString& path) {
        try {
            return libav::InputFile::open(path);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            return std::nullopt;
        }
    }
};

// The ffmpeg command line of the window at `startMicroseconds`: a file with an index is read from
// the key frame its seek lands on, so the length read covers the whole window. None when it
// cannot be made (a cancellation passes).
std::optional<QStringList> windowArguments(const QString& input, const QString& output, std::int64_t startMicroseconds,
                                           double length, KeyFrameFinder& keys, const SsimTimeline& inputTimeline,
                                           const SsimTimeline& outputTimeline) {
    try {
        const double start = static_cast<double>(startMicroseconds) / 1e6;
        const auto readFrom = [start](const SsimTimeline& timeline, auto landing) -> std::optional<double> {
            if (!timeline.exactSeek) return std::nullopt;
            return landing(std::max(timeline.origin + start - timeline.fileStart, 0.0));
        };
        return ssimArguments(input, output, startMicroseconds, length, inputTimeline, outputTimeline,
                             readFrom(inputTimeline, [&](double at) { return keys.sourceLanding(at); }),
                             readFrom(outputTimeline, [&](double at) { return keys.outputLanding(at); }));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

// The SSIM ffmpeg measures with `arguments`; none when it fails or cannot be started.
std::optional<double> measureWindow(const QStringList& arguments) {
    try {
        const ChildProcess::Output run = ChildProcess::run(ffmpegBinaryPath(), arguments);
        if (!run.status.success()) return std::nullopt;
        return parseSSIM(run.standardError);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return std::nullopt;  // ffmpeg missing or not startable: this sample is not measured
    }
}

// The windows' ffmpeg runs, side by side (each decodes its own stretch of both files, so none
// waits for another), at most `width` at a time. The results keep the windows' order.
std::vector<std::optional<double>> measureWindows(const std::vector<std::optional<QStringList>>& windows) {
    std::vector<std::optional<double>> results(windows.size());
    // Each run holds a few decoded pictures of both files: a handful at once is plenty.
    const std::size_t width = std::min<std::size_t>(windows.size(), std::max<std::size_t>(2, Task::machineWidth() / 2));
    Task::concurrentForEach(
        windows.size(),
        [&](std::size_t i) {
            if (windows[i]) results[i] = measureWindow(*windows[i]);
        },
        width);
    return results;
}

}  // namespace

std::optional<double> evaluateSSIMSample(const QString& input, const QString& output, double duration, double point) {
    const double length = ssimPlan(duration).segmentDuration;
    KeyFrameFinder keys(input, output);
    const std::int64_t start = keys.windowStart(microseconds(segmentStart(duration, point, length)),
                                                microseconds(std::max(duration - length, 0.0)));
    const auto arguments = windowArguments(input, output, start, length, keys, ssimTimeline(input), ssimTimeline(output));
    return arguments ? measureWindow(*arguments) : std::nullopt;
}

std::optional<double> evaluateSSIM(const QString& input, const QString& output) {
    return evaluateSSIM(input, output, inspect(input).duration);
}

std::optional<double> evaluateSSIM(const QString& input, const QString& output, double duration) {
    const SamplePlan plan = ssimPlan(duration);
    KeyFrameFinder keys(input, output);
    const SsimTimeline inputTimeline = ssimTimeline(input);
    const SsimTimeline outputTimeline = ssimTimeline(output);
    const std::int64_t latest = microseconds(std::max(duration - plan.segmentDuration, 0.0));
    // Every window is placed first (the key frame lookups share the two open files), then measured.
    std::vector<std::optional<QStringList>> windows;
    for (const double point : plan.points) {
        const std::int64_t start =
            keys.windowStart(microseconds(segmentStart(duration, point, plan.segmentDuration)), latest);
        windows.push_back(windowArguments(input, output, start, plan.segmentDuration, keys, inputTimeline, outputTimeline));
    }
    std::vector<double> samples;
    for (const std::optional<double>& sample : measureWindows(windows)) {
        if (sample) samples.push_back(*sample);
    }
    return combineSSIM(samples);
}

bool checksQuality(const Settings& settings) {
    return settings.mode != Mode::disabled && settings.preset != QualityPreset::fast;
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
                             Clock::time_point start, const LogUpdate& logUpdate, const ProgressUpdate& progress,
                             const std::function<MeasuredSSIM()>& measured) {
    if (settings.mode == Mode::disabled) return initialResult;
    if (settings.preset == QualityPreset::fast) {
        say(logUpdate, QStringLiteral("validation ssim=skipped preset=fast"));
        return initialResult;
    }

    std::optional<double> ssim;
    if (measured) {
        const MeasuredSSIM first = measured();
        ssim = first.ssim;
        say(logUpdate, QStringLiteral("validation ssim=") + ssimText(ssim) + QStringLiteral(" t=") +
                           Numbers::fixed(std::max(first.seconds, 0.0), 3) + QLatin1Char('s'));
    } else {
        const Clock::time_point measureMark = Clock::now();
        ssim = evaluateSSIM(input, outputURL, source.duration);
        say(logUpdate, QStringLiteral("validation ssim=") + ssimText(ssim) + QStringLiteral(" t=") + secondsSince(measureMark));
    }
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
        encodeFunction()(input, outputURL, EncodeRates{plan->targetBitrate, plan->cq}, callbacks);
        retried = true;
        say(logUpdate, prefix + QStringLiteral(" encode=done t=") + secondsSince(encodeMark));

        const Clock::time_point timelineMark = Clock::now();
        validateEncodedTimeline(outputURL, input, source, logUpdate);
        say(logUpdate, prefix + QStringLiteral(" timeline=done t=") + secondsSince(timelineMark));

        size = outputFileSize(outputURL);
        bitRate = roundToInt64(static_cast<double>(size) * 8.0 / source.duration);
        ssim = evaluateSSIM(input, outputURL, source.duration);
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
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               outputURL + QStringLiteral(": quality check failed: ssim=") + Numbers::fixed(*ssim, 4) +
                                   QStringLiteral(" min=") + Numbers::fixed(minimum, 4));
}

}  // namespace kivo::VideoOptimizer
