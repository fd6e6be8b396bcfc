// The composition export route.

#include "Engines/Join/VideoJoinerComposition.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Join/VideoJoinerSound.h"
#include "Engines/Shared/SourceCompleteness.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/ExportSession.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaTime.h"

#include <QRectF>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kivo::VideoJoiner {

namespace {
constexpr std::chrono::milliseconds kProgressInterval(120);

double atTimescale600(double seconds) { return MediaTime::fromSeconds(seconds, 600).seconds(); }

// Sound past a clip's last picture that counts (more than the padding of its last AAC frame).
constexpr double kSoundRunsOn = 0.03;

// Where a transport stream's sound plays to (seconds from its presentation's start), when that is
// past `length`, the length the file states: its sound tracks state the start of their last
// packet group as their end. None for any other file.
std::optional<double> transportSoundEnd(const QString& url, double length) {
    try {
        libav::InputFile input = libav::InputFile::open(url);
        if (!libav::isTransportStream(input.get())) return std::nullopt;
        double end = length;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            end = std::max(end, libav::playedEnd(input.get(), static_cast<int>(i)));
        }
        if (end > length + kSoundRunsOn) return end;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Not readable here: the stated length stands.
    }
    return std::nullopt;
}

// Where a transport stream's first picture is shown, in seconds from its presentation's start
// (its first packet, often sound); 0 for any other file.
double transportPictureStart(const MediaAsset& asset, const MediaTrack& video) {
    if (asset.formatName() != QLatin1String("mpegts") || !video.timeRange.start.isNumeric()) return 0;
    const MediaTime origin = asset.startTime();
    return std::max(atTimescale600(video.timeRange.start.seconds() - (origin.isNumeric() ? origin.seconds() : 0.0)), 0.0);
}

// Whether every clip's picture runs at the join's rate slowed by 1000/1001 (29.97 fps for 30, as
// DV, DVD and broadcast clips do): the join then runs at that rate, and each picture fills one
// frame instead of one in a thousand being shown twice.
bool allAtSlowedRate(const std::vector<MediaAsset>& assets, std::int64_t frameRate) {
    if (assets.empty() || frameRate < 1) return false;
    const double slowed = static_cast<double>(frameRate) * 1000.0 / 1001.0;
    for (const MediaAsset& asset : assets) {
        const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
        if (video && !(std::abs(video->nominalFrameRate - slowed) < 0.005)) return false;
    }
    return true;
}
}  // namespace

QTransform displayedQuarterTurn(VideoItem::Rotation rotation) {
    switch (rotation) {
        case VideoItem::Rotation::left: return QTransform(0, -1, 1, 0, 0, 0);   // (x, y) -> (y, -x)
        case VideoItem::Rotation::right: return QTransform(0, 1, -1, 0, 0, 0);  // (x, y) -> (-y, x)
        case VideoItem::Rotation::none: break;
    }
    return QTransform();
}

QTransform compositionPlacement(QSizeF naturalSize, const QTransform& preferredTransform,
                                VideoItem::Rotation rotation, QSizeF renderSize, PixelShape pixelAspect) {
    QTransform turned = preferredTransform * displayedQuarterTurn(rotation);
    if (!pixelAspect.isSquare()) turned = QTransform::fromScale(pixelAspect.ratio(), 1) * turned;
    const QRectF bounds = turned.mapRect(QRectF(QPointF(0, 0), naturalSize));
    const double bw = std::abs(bounds.width());
    const double bh = std::abs(bounds.height());
    if (bw == 0 || bh == 0) return turned;
    const double w = renderSize.width();
    const double h = renderSize.height();
    const double k = std::min(h / bh, w / bw);
    return turned * QTransform::fromScale(k, k) *
           QTransform::fromTranslate((w - bw * k) / 2 - bounds.left() * k, (h - bh * k) / 2 - bounds.top() * k);
}

ClipWindow compositionWindow(const VideoItem& clip, double assetDuration) {
    const double d = assetDuration;
    const double start = std::min(std::max(d - 0.001, 0.0), std::max(clip.trimStart, 0.0));
    // Without a trim end or a loaded duration the window runs to the source's end, not 1 ms.
    const double trimEnd = (clip.trimEnd || clip.duration) ? clip.effectiveTrimEnd() : std::max(clip.trimStart, d);
    const double end = std::max(trimEnd, start + 0.001);
    const double length = std::max(std::min(d, end) - start, 0.001);
    return {atTimescale600(start), std::max(atTimescale600(length), 1.0 / 600)};
}

QString exportWithComposition(const std::vector<VideoItem>& clips, const QString& outputName,
                               QSizeF canvas, bool renderWithComposition, std::int64_t frameRate,
                               const StageCallback& stage, const ProgressCallback& progress) {
    const auto report = [&](double value) {
        if (progress) progress(value);
    };
    refuseOutputOverwritingInput(clips, outputName);
    Composition composition;
    report(0.02);
    if (stage) {
        stage(QStringLiteral("AVFoundation export: ") +
              (renderWithComposition ? QStringLiteral("composition") : QStringLiteral("passthrough")));
    }

    // Every joined sound track, in its place, with its language and default flag: each clip's
    // tracks go where the join's sound-track plan puts them, silence where it puts none.
    std::vector<MediaAsset> assets;
    std::vector<std::vector<MediaTrack>> clipTracks;
    for (const VideoItem& clip : clips) {
        assets.emplace_back(clip.url);
        clipTracks.push_back(SoundTracks::all(assets.back()));
    }
    const SoundTrackPlan plan = soundTrackPlan(clipTracks);
    for (std::size_t k = 0; k < plan.tracks.size(); ++k) {
        CompositionTrack& track = composition.audioTrack(k < composition.audioTracks().size() ? k : composition.addAudioTrack());
        track.languageCode = plan.tracks[k].languageCode;
        track.isDefault = plan.tracks[k].isDefault;
    }
    if (stage && plan.tracks.size() > 1) {
        QSet<QString> told;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            if (told.contains(clips[i].url)) continue;
            told.insert(clips[i].url);
            stage(soundPlacementLine(clips[i].displayName, plan, i, clipTracks[i]));
        }
    }

    const auto token = JoinCancellationContext::current();
    VideoComposition videoComposition;
    videoComposition.renderSize = QSize(static_cast<int>(std::lround(canvas.width())),
                                        static_cast<int>(std::lround(canvas.height())));
    videoComposition.frameDurationValue = 1;
    videoComposition.frameDurationTimescale = static_cast<int>(std::clamp<std::int64_t>(frameRate, 1, 1000));
    if (allAtSlowedRate(assets, frameRate)) {
        videoComposition.frameDurationValue = 1001;
        videoComposition.frameDurationTimescale *= 1000;
    }
    bool transformTaken = false;
    double cursor = 0;
    const double count = static_cast<double>(std::max<std::size_t>(1, clips.size()));
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const VideoItem& clip = clips[i];
        if (token) token->checkCancellation();
        const MediaAsset& asset = assets[i];
        const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
        if (!video) continue;
        const MediaTime length = asset.duration();
        const double d = length.seconds();
        // A clip of unknown length would get no window: the export would leave it out.
        if (!length.isNumeric() || !(d > 0)) {
            throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack, clip.url + QStringLiteral(": no length")),
                             SourceCompleteness::noLengthReason(clip.url));
        }
        ClipWindow window = compositionWindow(clip, d);
        // A window to the clip's end keeps a transport stream's sound to where its packets end,
        // the picture held for it as for any clip whose sound runs on (a pass-through cannot hold
        // a picture: its sound ends with its picture).
        if (renderWithComposition && window.start + window.length >= d - 0.002) {
            if (const auto played = transportSoundEnd(clip.url, d)) {
                window.length = std::max(atTimescale600(*played - window.start), window.length);
            }
        }
        // A transport stream is drawn from its first picture. Its sound before that (its encoder's
        // priming, or the sound of a recording's previous piece) plays before the cut only where
        // the previous clip's sound has ended, as the recording played it: no silence there, and
        // no picture held for it. (A pass-through copies whole sound packets from the stream's
        // start: its pictures keep their place after it.)
        const double lead = renderWithComposition && window.start <= 1e-6
                                ? std::min(transportPictureStart(asset, *video), window.length / 2)
                                : 0.0;
        const double shown = std::max(window.length - lead, 1.0 / 600);
        composition.insertTimeRange(CompositionTrackKind::video, clip.url, video->streamIndex, window.start + lead,
                                    shown, cursor);
        if (renderWithComposition) {
            videoComposition.instructions.push_back(
                {cursor, shown,
                 compositionPlacement(video->naturalSize, video->preferredTransform, clip.rotation, canvas,
                                      video->pixelAspect)});
        } else if (!transformTaken) {
            // Copied pictures are shown as their sources are: the first clip's display matrix.
            composition.videoTrack().preferredTransform = video->preferredTransform;
            transformTaken = true;
        }
        for (std::size_t k = 0; i < plan.sources.size() && k < plan.sources[i].size(); ++k) {
            const std::optional<std::size_t> source = plan.sources[i][k];
            if (!source || *source >= clipTracks[i].size()) continue;
            const double room = std::clamp(cursor - composition.audioTracks()[k].endTime(), 0.0, lead);
            composition.insertAudioTimeRange(k, clip.url, clipTracks[i][*source].streamIndex,
                                             window.start + lead - room, shown + room, cursor - room);
        }
        cursor += shown;
        report(0.06 + 0.54 * static_cast<double>(i + 1) / count);
    }

    // A joined track that no kept window holds any of (each lies past its clip's sound) is still
    // written: silent, in the format of a clip's track placed on it.
    for (std::size_t k = 0; k < plan.tracks.size(); ++k) {
        if (!composition.audioTracks()[k].segments.empty()) continue;
        for (std::size_t i = 0; i < clips.size() && i < plan.sources.size(); ++i) {
            const std::optional<std::size_t> source = plan.sources[i][k];
            if (!source || *source >= clipTracks[i].size()) continue;
            composition.audioTrack(k).segments.push_back({clips[i].url, clipTracks[i][*source].streamIndex, 0, 0, 0});
            break;
        }
    }

    removeExistingOutput(outputName);
    auto session = std::make_shared<ExportSession>(
        std::move(composition), renderWithComposition ? ExportPreset::highestQuality : ExportPreset::passthrough);
    session->setOutputPath(outputName);
    session->setShouldOptimizeForNetworkUse(true);
    if (renderWithComposition) session->setVideoComposition(videoComposition);

    if (token) token->registerOperationCancellation([session] { session->cancelExport(); });
    const double base = renderWithComposition ? 0.72 : 0.66;
    const double span = renderWithComposition ? 0.28 : 0.34;
    std::exception_ptr failure;
    try {
        session->exportAndWait(kProgressInterval, [&](double p) { report(base + span * p); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (token) {
        token->clearOperationCancellation();
        if (token->isCancelled()) {
            FileOps::removeFile(outputName);
            throw CancellationError();
        }
    }
    if (session->status() == ExportSession::Status::completed) return outputName;
    if (failure) std::rethrow_exception(failure);
    throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                           outputName + QStringLiteral(": the export ended without completing: ") +
                               describeWithCause(session->error()));
}

}  // namespace kivo::VideoJoiner
