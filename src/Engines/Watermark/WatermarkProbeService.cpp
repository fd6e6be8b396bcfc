/*
 * Asks ffprobe about a file and judges whether a finished output matches its source. probe runs
 * the tool and corrects the duration, probeSource adds the demand for a picture, and validate
 * probes the output with the same function before comparing it. The checks that need only the
 * summary come first; the packets are read only when the caller expects a frame count, a sound
 * lead or splices. The first mismatch is logged and thrown, so later checks do not run after it.
 */
#include "Engines/Watermark/WatermarkProbeService.h"

#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceLeadIn.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/PacketIndex.h"

#include <algorithm>
#include <cmath>

namespace kivo {

namespace WatermarkProbeService {

ToolPaths toolPaths() { return ToolLookup::locateToolPaths(); }

ProbeSummary probe(const QString& input, const QString& ffprobePath) {
    const ChildProcess::Output out = runProbe(ffprobePath, input);
    if (!out.status.success()) {
        const QString errorText = QString::fromUtf8(out.standardError);
        if (!errorText.isEmpty()) Log::system(lcWatermark(), QStringLiteral("Watermark probe failed ") + errorText);
        // Error text of nothing but white space counts as none, and the exit status then serves as
        // the reason.
        const QString reason = errorText.trimmed().isEmpty()
                                   ? QStringLiteral("exit status ") + QString::number(out.status.exitCode)
                                   : errorText.trimmed();
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                              QStringLiteral("ffprobe could not read ") + input + QStringLiteral(": ") + reason),
                         probeFailureReason(input, out));
    }
    const ProbeResult result = ProbeResult::decode(out.standardOutput);
    ProbeSummary summary(result);
    // Sources and outputs both get their duration through this step, so validate compares lengths
    // that were measured by the same rule.
    summary.duration = SourceCompleteness::probedMediaDuration(input, result, summary.duration);
    return summary;
}

ProbeSummary probeSource(const QString& input, const QString& ffprobePath) {
    ProbeSummary summary = probe(input, ffprobePath);
    // Both values must be missing: a stream with a codec name but no width still counts as a
    // picture.
    if (!summary.videoCodecName && !summary.width) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput, input + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }
    return summary;
}

}  // namespace WatermarkProbeService

namespace WatermarkOutputValidator {

namespace {

// Positive when the sound starts after the picture: first shown times of 0.08 s for the picture
// and 0.10 s for the sound give 0.02. Each stream converts its own time stamps to seconds before
// the subtraction. A missing stream or time gives 0, the same as streams that start together.
double soundLeadOf(const PacketIndex& index) {
    const auto video = index.video ? index.video->firstShownPts() : std::nullopt;
    const auto audio = index.audio ? index.audio->firstShownPts() : std::nullopt;
    if (!video || !audio) return 0;
    return index.audio->seconds(*audio) - index.video->seconds(*video);
}

// The first output time at which the picture's decode times do not run forward, if any.
std::optional<double> decodeTimesGoBack(const StreamPackets& video) {
    // Packets are compared in the order the index holds them, and an equal time counts as going
    // back: 0, 512, 512 is reported at the second 512. Fewer than two packets give no result.
    for (std::size_t i = 1; i < video.packets.size(); ++i) {
        if (video.packets[i].dts <= video.packets[i - 1].dts) return video.seconds(video.packets[i].dts);
    }
    return std::nullopt;
}

// Whether the sound packets around `splice` (output seconds) follow each other without a gap
// or an overlap.
bool soundContinuesAt(const StreamPackets& audio, double splice, std::int64_t startMicroseconds) {
    std::vector<PacketTimes> near;
    for (const PacketTimes& p : audio.packets) {
        if (p.discard || p.pts == AV_NOPTS_VALUE) continue;
        // Splices count from the output's start, so the file's start time is taken off before the
        // packet is compared with them.
        const double t = audio.seconds(p.pts) - static_cast<double>(startMicroseconds) / 1e6;
        if (t > splice - 0.1 && t < splice + 0.1) near.push_back(p);
    }
    // Neighbours are compared by presentation time, so the list is put in that order first. With
    // fewer than two packets near the splice there is no pair to compare and the sound passes.
    std::sort(near.begin(), near.end(), [](const PacketTimes& a, const PacketTimes& b) { return a.pts < b.pts; });
    for (std::size_t i = 1; i < near.size(); ++i) {
        if (near[i - 1].duration <= 0) continue;
        // One tick of difference is allowed for rounding: a packet at 48000 lasting 1024 ticks may
        // be followed by one at 49023, 49024 or 49025. A packet without a duration has no known
        // end, so its pair is skipped above.
        if (std::abs(near[i].pts - (near[i - 1].pts + near[i - 1].duration)) > 1) return false;
    }
    return true;
}

}  // namespace

void validate(const QString& output, const ToolPaths& tools, const std::function<void(const QString&)>& logUpdate,
              const Limits& limits, const Expected& expected) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    // Logs "timeline validate failed: <detail>" and throws with "<output>: <detail>" as the cause.
    const auto fail = [&](const QString& detail) {
        log(QStringLiteral("timeline validate failed: ") + detail);
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, output + QStringLiteral(": ") + detail);
    };
    const ProbeSummary summary = WatermarkProbeService::probe(output, tools.ffprobe);
    const double offset = SourceLeadIn::startOffset(summary.videoStart, summary.audioStart,
                                                    {expected.videoLead, expected.audioLead, true});
    if (offset > limits.repair) {
        fail(QStringLiteral("start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
    // A stream copy starts at the key frame before its cut: a joined file can start on time and
    // still repeat or lose seconds, which only its length and its frames show.
    if (expected.duration && *expected.duration > 0) {
        const double length = summary.duration.value_or(0);
        // Written as a negation so that a length that is not a number fails too. A missing length
        // counts as 0. For a 60 s source and a limit of 0.35 s, 59.7 s passes and 59.5 s fails.
        if (!(std::abs(length - *expected.duration) <= limits.duration)) {
            fail(QStringLiteral("duration ") + Numbers::fixed(length, 3) +
                 QStringLiteral("s vs source ") + Numbers::fixed(*expected.duration, 3) + QLatin1Char('s'));
        }
    }
    // Only a loss fails; an output with more sound tracks than expected passes.
    if (expected.soundTracks && summary.audioTrackCount < *expected.soundTracks) {
        fail(QStringLiteral("%1 sound track%2 of %3")
                 .arg(summary.audioTrackCount)
                 .arg(summary.audioTrackCount == 1 ? "" : "s")
                 .arg(*expected.soundTracks));
    }
    if (expected.frameCount || expected.soundLead || !expected.splices.empty()) {
        const PacketIndex index = PacketIndex::read(output);
        // An output without a picture counts as 0 frames, so it fails against a source that has
        // some.
        const std::int64_t frames = index.video ? index.video->shownCount() : 0;
        if (expected.frameCount && frames != *expected.frameCount) {
            fail(QStringLiteral("frames ") + QString::number(frames) +
                 QStringLiteral(" vs source ") + QString::number(*expected.frameCount));
        }
        // This check has no expected value of its own: it runs whenever the packets were read for
        // one of the others.
        if (index.video) {
            if (const auto at = decodeTimesGoBack(*index.video)) {
                fail(QStringLiteral("picture decode times go back at ") + Numbers::fixed(*at, 3) +
                     QLatin1Char('s'));
            }
        }
        if (expected.soundLead && index.audio) {
            const double lead = soundLeadOf(index);
            if (!(std::abs(lead - *expected.soundLead) <= 0.03)) {
                fail(QStringLiteral("sound starts ") + Numbers::fixed(lead, 3) +
                     QStringLiteral("s after the picture vs ") + Numbers::fixed(*expected.soundLead, 3) +
                     QStringLiteral("s in the source"));
            }
        }
        if (index.audio) {
            for (const double splice : expected.splices) {
                if (!soundContinuesAt(*index.audio, splice, index.startMicroseconds)) {
                    fail(QStringLiteral("sound breaks at splice ") + Numbers::fixed(splice, 3) +
                         QLatin1Char('s'));
                }
            }
        }
    }
    // Reached only when the other checks passed. With the warning limit equal to the repair limit
    // it logs nothing, since such an offset has already failed.
    if (offset > limits.warning) {
        log(QStringLiteral("timeline warning: minor start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
}

}  // namespace WatermarkOutputValidator

}  // namespace kivo
