// The media smoke cases of the join stack over real files, each checked by the video tracks of
// what it wrote: the native join route here, the join engine beside it.

#include "Headless/SmokeTestCases.h"
#include "Headless/SmokeError.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/MediaAsset.h"
#include "Engines/Join/Native/NativeJoinRenderPipeline.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceDamage.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::SmokeTestCases {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<double> number(const QString& text) { return Numbers::parseDouble(text); }

QString absolutePath(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

struct TrackCounts {
    int video = 0;
    int audio = 0;
};

// Counts the video and audio tracks of a written file by opening it again, so the check rests on
// the result itself and not on what the join reported. Tracks of other types are ignored.
TrackCounts countTracks(const QString& path) {
    TrackCounts counts;
    const MediaAsset asset(path);  // tracks() refers into the asset: keep it alive for the loop
    for (const MediaTrack& track : asset.tracks()) {
        if (track.mediaType == MediaType::video) ++counts.video;
        if (track.mediaType == MediaType::audio) ++counts.audio;
    }
    return counts;
}

QString elapsedSince(Clock::time_point start) {
    return Numbers::fixed(std::chrono::duration<double>(Clock::now() - start).count(), 3) + QStringLiteral("s");
}

// A canvas side from a track's shown size: rounded (halves away from zero), made even, at least 2.
double canvasSide(double side) {
    // A side of 853.33 rounds to 853 and drops to 852. A side of 1.2 rounds to 1, drops to 0 and
    // is lifted to 2.
    auto rounded = static_cast<std::int64_t>(std::round(side));
    rounded -= rounded % 2;
    return static_cast<double>(std::max<std::int64_t>(2, rounded));
}

// Runs a look at the clip at `index`; its failure names the clip as the route's failures do.
template <typename Look>
auto namingClip(int index, const QString& input, Look&& look) -> decltype(look()) {
    // The helper gets no exception as an argument, so it must be called while this catch is
    // active. It has to throw, because this path returns no value.
    try {
        return look();
    } catch (...) {
        NativeJoinRenderPipeline::rethrowNaming(NativeJoinRenderPipeline::clipName(static_cast<std::size_t>(index), input));
    }
}

}  // namespace

// Runs in two passes over the inputs. The first reads the trims and checks every source; the
// second lays the clips end to end on the timeline. Then the render runs, and its output is opened
// again to count tracks. Any exception on the way becomes the failure line.
void nativeJoin(const Context& context) {
    try {
        const auto& env = context.environment;
        const QString output = absolutePath(env.contains(QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"))
                                                ? env.value(QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"))
                                                : QStringLiteral("/tmp/kivovideo-native-join.mp4"));
        // The output replaces a file only: a folder or a symlink there is left alone.
        const QFileInfo outputInfo(output);
        // The link test is needed beside exists(), which follows links: a link whose target is
        // gone reports that it does not exist and would otherwise pass as a free path.
        if (outputInfo.isSymLink() || (outputInfo.exists() && !outputInfo.isFile())) {
            throw SmokeError(SmokeErrorCode::outputNotAFile,
                             QStringLiteral("The output path “%1” is not a plain file and was left alone.").arg(output));
        }
        // Empty pieces are dropped here, so later ones move up: "0:5,,2:8" gives the window 2 to 8
        // to the second clip. To leave an earlier clip whole, its place needs a piece such as "0".
        const QStringList trims =
            env.value(QStringLiteral("KIVOVIDEO_SMOKE_JOIN_TRIMS")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        const QStringList rotations =
            env.value(QStringLiteral("KIVOVIDEO_SMOKE_JOIN_ROTATIONS")).split(QLatin1Char(','), Qt::SkipEmptyParts);

        NativeJoinRenderPipeline::Configuration configuration;
        configuration.outputURL = output;
        configuration.frameRate = 30;
        configuration.bitRate = 6'000'000;
        configuration.codec = Codec::avc1;
        configuration.copyCompatibleAudio = true;
        // Each clip's kept window; a clip cut short, or one whose data does not decode there, fails
        // before any work, naming it, as the join does.
        std::vector<std::pair<double, std::optional<double>>> windows;
        // The same windows in the form the source check takes: start not below zero, end not
        // before start. The unclamped values stay in the other list for the reader's own
        // configuration.
        std::vector<SourceDamage::Span> kept;
        for (int i = 0; i < context.inputs.size(); ++i) {
            double start = 0;
            std::optional<double> end;
            if (i < trims.size()) {
                // "2:8" keeps seconds 2 to 8, and "2" keeps everything from second 2 on. A start
                // that is not a number counts as 0, and such an end counts as not given.
                const QStringList pieces = trims[i].split(QLatin1Char(':'), Qt::SkipEmptyParts);
                if (!pieces.isEmpty()) start = number(pieces[0]).value_or(0);
                if (pieces.size() >= 2) end = number(pieces[1]);
            }
            // An end of zero or less means no end for this check. An end before the start is
            // raised to it, so "5:3" becomes the empty span from 5 to 5.
            const std::optional<double> keptEnd = end && *end > 0 ? std::optional(std::max(*end, start)) : std::nullopt;
            kept.push_back({absolutePath(context.inputs[i]), std::max(0.0, start), keptEnd});
            windows.emplace_back(start, end);
        }
        // All clips are checked before the second pass and the render, so a bad last clip costs no
        // encoding time.
        SourceDamage::checkAllIntact(
            kept, [](const SourceDamage::Span& span) { SourceCompleteness::checkWhole(span.source, span.to); });
        MediaTime offset = MediaTime::zero();
        for (int i = 0; i < context.inputs.size(); ++i) {
            const QString input = absolutePath(context.inputs[i]);
            // The length is needed for the offset of the next clip. Opening the file can fail, and
            // the wrapper then puts this clip's name into the error.
            const double duration = namingClip(i, input, [&] { return MediaAsset(input).duration().seconds(); });
            const auto [start, end] = windows[static_cast<std::size_t>(i)];
            NativeJoinSegmentReader::Configuration clip;
            clip.url = input;
            clip.trimStart = start;
            clip.trimEnd = end;
            // The clip takes the offset reached so far, before its own length is added below, so
            // the first one starts at zero.
            clip.timelineOffset = offset;
            configuration.clips.push_back(clip);
            // The length this clip fills. For a 10 s clip, "2:30" is cut at the real end and gives
            // 10 - 2 = 8, so the next clip starts 8 s later. With "4:1" the end is raised to 4,
            // and the resulting 0 becomes 0.001, which keeps the length above zero.
            const double kept = std::max(0.001, std::min(duration, std::max(start, end.value_or(duration))) - start);
            offset += MediaTime::fromSeconds(kept, 600);

            const QString word = i < rotations.size() ? rotations[i] : QString();
            // One entry is added for every clip, 0 for a missing or unknown word, so this list
            // stays index for index in step with the clips.
            configuration.rotationDegrees.push_back(word == u"left" ? 90 : word == u"right" ? -90 : 0);
        }
        // Used only when the first clip has no video track; otherwise the block below replaces it.
        configuration.renderSize = QSizeF(1280, 720);
        const QString first = absolutePath(context.inputs.first());
        // The first clip alone sets the canvas, and its rotation word is not applied to the size.
        if (const auto track = namingClip(0, first, [&] { return MediaAsset(first).firstTrack(MediaType::video); })) {
            // As the picture is shown: pixels that are not square are drawn square at that shape.
            const QSizeF shown = track->pixelAspect.shown(track->naturalSize);
            configuration.renderSize = QSizeF(canvasSide(shown.width()), canvasSide(shown.height()));
        }

        const auto startTime = Clock::now();
        const QString written = NativeJoinRenderPipeline().render(configuration, SmokeTestHarness::progressAdapter(context.log),
                                                                  SmokeTestHarness::stageAdapter(context.log));
        const TrackCounts counts = countTracks(written);
        context.log(QStringLiteral("smoke nativejoin output=%1 video=%2 audio=%3 elapsed=%4")
                        .arg(written, QString::number(counts.video), QString::number(counts.audio),
                             elapsedSince(startTime)));
        // Exactly one video track is required: none and two both fail. The audio count is only
        // logged, since silent inputs are valid.
        if (counts.video != 1) {
            throw VideoProcessingError(
                VideoProcessingErrorCode::exportFailed,
                written + QStringLiteral(": ") + QString::number(counts.video) + QStringLiteral(" video tracks"));
        }
        context.log(QStringLiteral("smoke case ok: nativejoin"));
    } catch (...) {
        // The route's errors carry no message of their own: their cause names the clip, the
        // stream and what was expected.
        context.log(QStringLiteral("smoke case failed: nativejoin ") + describeWithCause(std::current_exception()));
    }
}

// Takes the same inputs through the join engine, which gets library items where the native case
// fills in a render configuration. Trims and rotations are set on each item, and the file the
// engine returns is judged by its video tracks.
void join(const Context& context) {
    try {
        const auto& env = context.environment;
        // The default "none" matches neither rotation word, so no clip is turned, and the trace
        // line below still shows a value.
        const QString rotationsValue = env.contains(QStringLiteral("KIVOVIDEO_SMOKE_JOIN_ROTATIONS"))
                                           ? env.value(QStringLiteral("KIVOVIDEO_SMOKE_JOIN_ROTATIONS"))
                                           : QStringLiteral("none");
        QStringList rotations = rotationsValue.split(QLatin1Char(','));  // empty pieces keep their place
        // Lower case makes "LEFT" and "left" equal. With "none,left" only the second clip is
        // turned.
        for (QString& piece : rotations) piece = piece.toLower();
        const QStringList trims =
            env.value(QStringLiteral("KIVOVIDEO_SMOKE_JOIN_TRIMS")).split(QLatin1Char(','), Qt::SkipEmptyParts);

        std::vector<VideoItem> clips;
        for (int i = 0; i < context.inputs.size(); ++i) {
            const QFileInfo input(absolutePath(context.inputs[i]));
            VideoItem clip(input.absoluteFilePath(), input.fileName(), input.absolutePath(), std::nullopt, i, {i}, i);
            const QString word = i < rotations.size() ? rotations[i] : QString();
            if (word == u"left") clip.rotation = VideoItem::Rotation::left;
            if (word == u"right") clip.rotation = VideoItem::Rotation::right;
            if (i < trims.size()) {
                const QStringList pieces = trims[i].split(QLatin1Char(':'), Qt::SkipEmptyParts);
                if (!pieces.isEmpty()) {
                    // The end is looked at only when the start is a number, so a piece like "x:8"
                    // leaves the clip untrimmed.
                    if (const auto start = number(pieces[0])) {
                        clip.trimStart = *start;
                        if (pieces.size() >= 2) clip.trimEnd = number(pieces[1]);
                    }
                }
            }
            clips.push_back(std::move(clip));
        }
        context.log(QStringLiteral("smoke join rotations=") + rotations.join(QLatin1Char(',')));

        const auto start = Clock::now();
        // The cancellation token is made for this call and not kept, so nothing in this case can
        // cancel the join.
        const QString output = VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                                                 std::make_shared<JoinCancellationToken>(),
                                                 SmokeTestHarness::stageAdapter(context.log),
                                                 SmokeTestHarness::progressAdapter(context.log));
        const TrackCounts counts = countTracks(output);
        context.log(QStringLiteral("smoke join output=%1 video=%2 audio=%3 elapsed=%4")
                        .arg(output, QString::number(counts.video), QString::number(counts.audio), elapsedSince(start)));
        if (counts.video != 1) {
            throw SmokeError(SmokeErrorCode::missingVideoTrack, QStringLiteral("Join output missing video track"));
        }
        context.log(QStringLiteral("smoke case ok: join"));
    } catch (...) {
        // This looks at the exception in flight, so it must stay inside the catch block.
        context.log(QStringLiteral("smoke case failed: join ") + describeCurrentException());
    }
}

}  // namespace kivo::SmokeTestCases
