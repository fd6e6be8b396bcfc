#include "Engines/Join/Native/NativeJoinRenderPipeline.h"

#include "Engines/Join/VideoJoinerSound.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/AssetWriter.h"
#include "Platform/Media/VideoColour.h"
#include "Engines/Join/Native/NativeAudioWriter.h"
#include "Engines/Join/Native/SilentAudio.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Models/VideoJoinerTypes.h"

#include <opencv2/imgproc.hpp>

#include <QFileInfo>
#include <QRectF>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace kivo {

namespace {

// "clip 2 “b.ts”": a clip of this join, for error causes.
QString clipLabel(const NativeJoinRenderPipeline::Configuration& configuration, std::size_t index) {
    return NativeJoinRenderPipeline::clipName(index, configuration.clips[index].url);
}

// "clip 2 “b.ts”, video stream 0": a stream of a clip, for error causes.
QString streamName(const NativeJoinRenderPipeline::Configuration& configuration, std::size_t index, const char* kind,
                   int streamIndex) {
    return clipLabel(configuration, index) + QStringLiteral(", ") + QLatin1String(kind) + QStringLiteral(" stream ") +
           QString::number(streamIndex);
}

// The clip's picture and its sound (the clip itself when it has none: its silence) for error causes.
QString videoName(const NativeJoinRenderPipeline::Configuration& configuration, const NativeJoinSegmentReader& segment,
                  std::size_t index) {
    return streamName(configuration, index, "video", segment.sourceVideoTrack().streamIndex);
}
QString soundName(const NativeJoinRenderPipeline::Configuration& configuration, const NativeJoinSegmentReader& segment,
                  std::size_t index) {
    const std::optional<MediaTrack>& track = segment.sourceAudioTrack();
    return track ? streamName(configuration, index, "audio", track->streamIndex) : clipLabel(configuration, index);
}

// The clip's sound track heard on joined track `track` (the plan's), for error causes; the clip's
// sound as soundName() gives it when none is heard there.
QString soundNameOn(const NativeJoinRenderPipeline::Configuration& configuration,
                    const NativeJoinSegmentReader& segment, std::size_t index, const VideoJoiner::SoundTrackPlan& plan,
                    std::size_t track) {
    if (index < plan.sources.size() && track < plan.sources[index].size() && plan.sources[index][track]) {
        const std::size_t heard = *plan.sources[index][track];
        const std::vector<MediaTrack>& tracks = segment.sourceAudioTracks();
        if (heard < tracks.size()) return streamName(configuration, index, "audio", tracks[heard].streamIndex);
    }
    return soundName(configuration, segment, index);
}

// What failed, as the route's failure lines show it: a message-less error by its cause.
QString whatFailed(const std::exception& error) {
    const auto* known = dynamic_cast<const Error*>(&error);
    if (known && known->message().isEmpty() && !known->cause().isEmpty()) return known->cause();
    return describeWithCause(error);
}

// Runs `step`; its failure is thrown again naming `where` (rethrowNaming).
template <typename Step>
auto naming(const QString& where, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        NativeJoinRenderPipeline::rethrowNaming(where);
    }
}

// "aac mono 44100 Hz", "opus stereo 48000 Hz", "unknown codec 6 channels rate unknown".
QString describeAudio(const AudioStreamDescription& description) {
    const QString codec = description.formatID == 0 ? QStringLiteral("unknown codec")
                                                    : fourCCString(description.formatID).trimmed();
    const std::int64_t channels = description.channelsPerFrame;
    const QString layout = channels == 1   ? QStringLiteral("mono")
                           : channels == 2 ? QStringLiteral("stereo")
                           : channels <= 0 ? QStringLiteral("unknown channels")
                                           : QStringLiteral("%1 channels").arg(channels);
    const QString rate = description.sampleRate > 0 ? Numbers::shortest(description.sampleRate) + QStringLiteral(" Hz")
                                                    : QStringLiteral("rate unknown");
    return codec + QLatin1Char(' ') + layout + QLatin1Char(' ') + rate;
}

// Cancellation follows the join's token when one is bound, else the current task.
using JoinCancellationContext::checkCancellation;
using JoinCancellationContext::isCancelled;

[[noreturn]] void throwWriterError(const AssetWriter& writer) {
    if (std::exception_ptr failure = writer.error()) std::rethrow_exception(failure);
    throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                           writer.outputPath() + QStringLiteral(": the writer took no more frames"));
}

// Appends one frame. The append itself waits while the encoder is busy; an input that is not
// ready belongs to a writer that has stopped, so there is nothing to wait for then.
void appendFrame(const Frame& frame, const MediaTime& time, AssetWriter::Input& input, AssetWriter& writer) {
    checkCancellation();
    if (input.isReady() && input.appendFrame(frame, time)) return;
    if (writer.status() == AssetWriter::Status::failed) throwWriterError(writer);
    checkCancellation();
    if (writer.status() != AssetWriter::Status::writing) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               writer.outputPath() + QStringLiteral(": the writer stopped before the last frame"));
    }
    throwWriterError(writer);
}

// A sample's length in seconds for progress: unknown lengths count one frame interval.
double frameSeconds(const MediaSample& sample, int frameRate) {
    const double seconds = sample.duration.seconds();
    if (!std::isfinite(seconds)) return 1.0 / std::max(frameRate, 1);
    return std::max(seconds, 0.0);
}

// The transform plus a move that puts the picture's bounds at the origin.
QTransform anchoredAtOrigin(const QTransform& transform, const QRectF& picture) {
    const QRectF bounds = transform.mapRect(picture);
    return transform * QTransform::fromTranslate(-bounds.x(), -bounds.y());
}

// Runs the audio pump as a task of the render's own (cancelled with it). Whatever way the render
// ends, the pump is over before the readers and the writer it feeds from are gone.
class AudioPumpThread {
public:
    AudioPumpThread() = default;
    AudioPumpThread(const AudioPumpThread&) = delete;
    AudioPumpThread& operator=(const AudioPumpThread&) = delete;
    ~AudioPumpThread() { task_.wait(); }

    void start(std::vector<NativeAudioWriter::SampleSource> sources, AssetWriter::Input& input, AssetWriter& writer) {
        task_ = Task::run("native join audio", Task::currentCancellation(),
                          [sources = std::move(sources), &input, &writer] {
                              NativeAudioWriter::append(sources, input, writer);
                          });
    }
    bool isRunning() const { return task_.isValid(); }
    // Cancels the pump and waits until it has stopped (its error is dropped).
    void stop() {
        task_.cancel();
        task_.wait();
    }
    // Waits for the pump and rethrows its failure.
    void finish() {
        if (!task_.isValid()) return;
        const TaskHandle<void> task = std::exchange(task_, TaskHandle<void>());
        task.result();
    }

private:
    TaskHandle<void> task_;
};

// ---- The steps of render() ----------------------------------------------------------------------

using Readers = std::vector<std::unique_ptr<NativeJoinSegmentReader>>;
using Say = std::function<void(const QString&)>;

struct CanvasSize {
    int width = 0;
    int height = 0;
};

// The canvas in whole pixels; a size below one pixel or beyond 16384 is refused.
CanvasSize canvasSize(const QSizeF& renderSize) {
    const double widthValue = std::floor(renderSize.width());
    const double heightValue = std::floor(renderSize.height());
    if (!(widthValue >= 1) || !(heightValue >= 1) || widthValue > 16384 || heightValue > 16384) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               QStringLiteral("no canvas of %1x%2").arg(renderSize.width()).arg(renderSize.height()));
    }
    return {static_cast<int>(widthValue), static_cast<int>(heightValue)};
}

// The frames are drawn as 8-bit SDR pictures without a colour conversion: an HDR clip's code
// values would come out as SDR ones, untagged. Such a clip is refused, naming it, before anything
// is written (the join writes HDR on its ffmpeg routes, kept or tone-mapped).
void refuseHdrClips(const NativeJoinRenderPipeline::Configuration& configuration) {
    for (std::size_t index = 0; index < configuration.clips.size(); ++index) {
        checkCancellation();
        const VideoColour colour = readVideoColour(configuration.clips[index].url);
        if (!colour.isHdr()) continue;
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               clipLabel(configuration, index) + QStringLiteral(": an HDR picture (") +
                                   colour.description() +
                                   QStringLiteral(") is not drawn by the native join, which writes 8-bit SDR only"));
    }
}

int rotationOf(const NativeJoinRenderPipeline::Configuration& configuration, std::size_t index) {
    return index < configuration.rotationDegrees.size() ? configuration.rotationDegrees[index] : 0;
}

// The colour the join is written in, over the canvas's height, and each clip's pictures converted
// to it where they are shown otherwise (the frames are 8-bit: HDR clips go to another route).
OutputColour writtenColour(const NativeJoinRenderPipeline::Configuration& configuration, const CanvasSize& canvas,
                        std::vector<QString>& clipFilters) {
    std::vector<VideoColour> sources;
    for (const NativeJoinSegmentReader::Configuration& clip : configuration.clips) {
        sources.push_back(readVideoColour(clip.url));
    }
    const OutputColour colour = OutputColour::forSources(sources, canvas.height);
    clipFilters.clear();
    for (const VideoColour& source : sources) clipFilters.push_back(colour.isHdr() ? QString() : colour.inputFilter(source));
    return colour;
}

// Each clip's pictures are turned into BGRA with the matrix of the colour they hold once
// converted, the one the encoder writes them back with (no colour of theirs clipped).
Readers openReaders(const NativeJoinRenderPipeline::Configuration& configuration, const std::vector<QString>& clipFilters,
                    const OutputColour& colour, const Say& say) {
    Readers readers;
    readers.reserve(configuration.clips.size());
    for (std::size_t index = 0; index < configuration.clips.size(); ++index) {
        checkCancellation();
        NativeJoinSegmentReader::Configuration clip = configuration.clips[index];
        if (index < clipFilters.size()) clip.colourFilter = clipFilters[index];
        clip.rgbColour = colour.held();
        readers.push_back(naming(clipLabel(configuration, index), [&] { return NativeJoinSegmentReader::make(clip); }));
    }
    say(QStringLiteral("Native Join: readers created count=") + QString::number(readers.size()));
    return readers;
}

// The segments' summed length in seconds for progress (at least a millisecond).
double timelineSeconds(const Readers& readers) {
    double total = 0;
    for (const auto& reader : readers) {
        const double seconds = reader->duration().seconds();
        if (std::isfinite(seconds) && seconds > 0) total += seconds;
    }
    return std::max(total, 0.001);
}

// Starts the first segment and takes its first picture: a join without one has nothing to show.
std::optional<MediaSample> startFirstReader(const NativeJoinRenderPipeline::Configuration& configuration,
                                            NativeJoinSegmentReader& first, const Say& say) {
    naming(clipLabel(configuration, 0), [&] { first.start(); });
    say(QStringLiteral("Native Join: reader started"));
    const QString video = videoName(configuration, first, 0);
    std::optional<MediaSample> firstSample = naming(video, [&] { return first.nextVideoSampleBuffer(); });
    if (!firstSample || !firstSample->hasImageBuffer()) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack,
                               video + QStringLiteral(": no picture could be decoded in the kept part"));
    }
    return firstSample;
}

AssetWriter::Input& addVideoInput(AssetWriter& writer, const NativeJoinRenderPipeline::Configuration& configuration,
                                  const CanvasSize& canvas, const OutputColour& colour) {
    const int frameRate = configuration.frameRate;
    AssetWriter::VideoSettings video;
    video.codec = configuration.codec == Codec::hvc1 ? HardwareEncoders::VideoCodec::hevc
                                                     : HardwareEncoders::VideoCodec::h264;
    video.width = canvas.width;
    video.height = canvas.height;
    video.averageBitRate = configuration.bitRate;
    video.expectedFrameRate = std::max(frameRate, 0);
    video.maxKeyFrameInterval = std::max(2 * frameRate, 1);
    video.colour = colour;
    AssetWriter::Input* videoInput = writer.addVideoInput(video);
    if (!videoInput) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               QStringLiteral("no video encoder: ") + writer.errorDescription());
    }
    return *videoInput;
}

// One sound track of the join: copied from the clips, in the format of the first clip heard on it.
struct AudioSetup {
    AssetWriter::Input* input = nullptr;  // none: the writer refused it
    std::size_t track = 0;                // its place among the joined file's sound tracks
    AudioStreamDescription description;
    std::shared_ptr<const SampleFormat> format;
};

// Where each clip's sound tracks go: the join's sound-track plan over the clips' tracks.
VideoJoiner::SoundTrackPlan soundTrackPlanOf(const Readers& readers) {
    std::vector<std::vector<MediaTrack>> tracks;
    for (const auto& reader : readers) tracks.push_back(reader->sourceAudioTracks());
    return VideoJoiner::soundTrackPlan(tracks);
}

// Every sound track of every clip must be AAC stereo 48 kHz whose layout stays, and copying must
// be allowed.
void requireCopyableSound(const NativeJoinRenderPipeline::Configuration& configuration, const Readers& readers,
                          const Say& say) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::vector<MediaTrack>& tracks = readers[i]->sourceAudioTracks();
        for (const MediaTrack& audioTrack : tracks) {
            AudioStreamDescription description;
            if (!audioTrack.formatDescriptions.empty() && audioTrack.formatDescriptions.front().audioStreamDescription) {
                description = *audioTrack.formatDescriptions.front().audioStreamDescription;
            }
            const bool compatible = description.formatID == Codec::aac && description.channelsPerFrame == 2 &&
                                    std::abs(description.sampleRate - 48000.0) <= 1.0;
            say(QStringLiteral("Native Join: audio format id=") + QString::number(description.formatID) +
                QStringLiteral(" channels=") + QString::number(description.channelsPerFrame) + QStringLiteral(" rate=") +
                Numbers::describe(description.sampleRate) + QStringLiteral(" copy=") +
                (compatible ? QStringLiteral("true") : QStringLiteral("false")));
            const QString sound = streamName(configuration, i, "audio", audioTrack.streamIndex);
            if (!compatible) {
                throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                                       sound + QStringLiteral(": ") + describeAudio(description) +
                                           QStringLiteral("; only AAC stereo 48 kHz sound can be copied"));
            }
            if (!configuration.copyCompatibleAudio) {
                throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                                       sound + QStringLiteral(": the sound would have to be copied, and copying it is off"));
            }
        }
        if (tracks.empty()) continue;
        // Sound that carries its layout in its frames (ADTS in MPEG-TS) may change it: copied,
        // the later frames would not match the track's declared layout.
        const NativeJoinSegmentReader::Configuration& clip = configuration.clips[i];
        const std::optional<double> end = clip.trimEnd && *clip.trimEnd > 0 ? clip.trimEnd : std::nullopt;
        if (const auto change = SourceSoundLayout::find(clip.url, std::max(0.0, clip.trimStart), end)) {
            throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                                   soundName(configuration, *readers[i], i) + QStringLiteral(": ") +
                                       change->describe() + QStringLiteral("; only AAC stereo 48 kHz sound can be copied"));
        }
    }
}

// One writer input per joined sound track, in the plan's order, with its language and (in a join
// of several tracks) its default flag. The clips without a track there (and the ends of clips
// whose sound stops early) are filled with silence.
std::vector<AudioSetup> addAudioInputs(AssetWriter& writer, const NativeJoinRenderPipeline::Configuration& configuration,
                                       const Readers& readers, const VideoJoiner::SoundTrackPlan& plan, const Say& say) {
    std::vector<AudioSetup> setups;
    if (plan.tracks.empty()) {
        say(QStringLiteral("Native Join: writer inputs configured audio=false"));
        return setups;
    }
    requireCopyableSound(configuration, readers, say);
    if (plan.tracks.size() > 1) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            say(VideoJoiner::soundPlacementLine(QFileInfo(configuration.clips[i].url).fileName(), plan, i,
                                                readers[i]->sourceAudioTracks()));
        }
    }
    bool allAdded = true;
    for (std::size_t k = 0; k < plan.tracks.size(); ++k) {
        // The first clip heard on this track gives its format.
        std::size_t clip = 0;
        while (clip < readers.size() && !(k < plan.sources[clip].size() && plan.sources[clip][k])) ++clip;
        if (clip >= readers.size()) continue;
        const MediaTrack& audioTrack = readers[clip]->sourceAudioTracks()[*plan.sources[clip][k]];
        AudioSetup setup;
        setup.track = k;
        setup.description = *audioTrack.formatDescriptions.front().audioStreamDescription;
        NativeAudioWriter::Configuration audio;
        audio.input = audioTrack;
        setup.format = NativeJoinSegmentReader::bareAacFormat(
            AssetReader::formatOf(MediaAsset(configuration.clips[clip].url), audioTrack));
        audio.sourceFormatHint = setup.format;
        audio.copyCompatible = true;
        setup.input = NativeAudioWriter::makeInput(writer, audio);
        if (setup.input) {
            setup.input->languageCode = plan.tracks[k].languageCode;
            // One track is written as it always was: its flag left to the file's rule.
            if (plan.tracks.size() > 1) setup.input->isDefault = plan.tracks[k].isDefault;
        }
        allAdded = allAdded && setup.input;
        setups.push_back(setup);
    }
    say(QStringLiteral("Native Join: writer inputs configured audio=") +
        (allAdded ? QStringLiteral("true") : QStringLiteral("false")));
    return setups;
}

// Stops the readers, the audio pumps and then the writer unless disarmed: a failed render leaves
// no half-written file and no reader working for the audio pump, and the writer is cancelled only
// once no pump writes into it any more.
struct StopOnFailure {
    AssetWriter& writer;
    Readers& readers;
    std::vector<std::unique_ptr<AudioPumpThread>>& pumps;
    bool armed = true;
    ~StopOnFailure() {
        if (!armed) return;
        for (auto& reader : readers) reader->cancel();
        for (auto& pump : pumps) pump->stop();
        writer.cancelWriting();
    }
};

void startRemainingReaders(Readers& readers, const NativeJoinRenderPipeline::Configuration& configuration) {
    for (std::size_t index = 1; index < readers.size(); ++index) {
        checkCancellation();
        naming(clipLabel(configuration, index), [&] { readers[index]->start(); });
    }
}

// One sample source per segment for the audio pump: the segment's packets, then silence to the
// end of its window. `pulling` tells which segment the pump pulls from (and whose sample it
// appends) at any moment, so that a failure of the pump names its clip.
std::vector<NativeAudioWriter::SampleSource> audioSources(const Readers& readers, const AudioSetup& audio,
                                                          const VideoJoiner::SoundTrackPlan& plan,
                                                          const NativeJoinRenderPipeline::Configuration& configuration,
                                                          const std::shared_ptr<std::size_t>& pulling) {
    const int sampleRate = static_cast<int>(std::lround(audio.description.sampleRate));
    const int channels = static_cast<int>(audio.description.channelsPerFrame);
    const std::shared_ptr<const AVPacket> silence = SilentAudio::aacFrame(sampleRate, channels);
    const MediaTime frameLength(1024, sampleRate);
    const std::shared_ptr<const SampleFormat> audioFormat = audio.format;
    std::vector<NativeAudioWriter::SampleSource> sources;
    // Packets whose times do not rise (the overlap where a trimmed segment's first packet
    // starts before the previous segment's last one ends) are left out: the file needs
    // rising times per track. `audioEnd` is where the written audio ends so far.
    auto lastTime = std::make_shared<MediaTime>(MediaTime::invalid());
    auto audioEnd = std::make_shared<MediaTime>(MediaTime::zero());
    for (std::size_t index = 0; index < readers.size(); ++index) {
        NativeJoinSegmentReader* segment = readers[index].get();
        const MediaTime segmentEnd = segment->timelineOffset() + segment->duration();
        // The clip's sound track heard on this joined track; none: silence under the whole clip.
        const std::optional<std::size_t> heard =
            index < plan.sources.size() && audio.track < plan.sources[index].size() ? plan.sources[index][audio.track]
                                                                                    : std::nullopt;
        auto drained = std::make_shared<bool>(!heard || segment->audioReaderOutput(*heard) == nullptr);
        const QString sound =
            heard ? soundNameOn(configuration, *segment, index, plan, audio.track) : clipLabel(configuration, index);
        sources.push_back([=]() -> std::optional<MediaSample> {
            *pulling = index;
            while (!*drained) {
                std::optional<MediaSample> sample = naming(sound, [&] { return segment->nextAudioSampleBuffer(heard); });
                if (!sample) {
                    *drained = true;
                    break;
                }
                const MediaTime time = sample->decodeTime.isNumeric() ? sample->decodeTime : sample->presentationTime;
                if (lastTime->isNumeric() && time <= *lastTime) continue;
                *lastTime = time;
                const MediaTime length = sample->duration.isNumeric() ? sample->duration : frameLength;
                *audioEnd = sample->presentationTime + length;
                return sample;
            }
            // Silence from where the audio ends to the end of this clip's window (a frame
            // that would mostly lie past it is left out).
            MediaTime at = std::max(*audioEnd, segment->timelineOffset());
            if (!(at + MediaTime(512, sampleRate) < segmentEnd)) return std::nullopt;
            if (lastTime->isNumeric() && at <= *lastTime) return std::nullopt;
            MediaSample quiet;
            quiet.packet = silence;
            quiet.format = audioFormat;
            quiet.presentationTime = at;
            quiet.decodeTime = at;
            quiet.duration = frameLength;
            quiet.isKeyFrame = true;
            *lastTime = at;
            *audioEnd = at + frameLength;
            return quiet;
        });
    }
    return sources;
}

// Draws each picture on the canvas, appends it at its time and reports progress.
struct FrameAppender {
    const NativeJoinRenderPipeline::Configuration& configuration;
    AssetWriter::Input& videoInput;
    AssetWriter& writer;
    const NativeJoinRenderPipeline::ProgressCallback& progress;
    double total;
    double processed = 0;

    void drawAndAppend(const MediaSample& sample, NativeJoinSegmentReader& segment, int rotation) {
        checkCancellation();
        const Frame drawn =
            NativeJoinRenderPipeline::renderBuffer(sample.imageBuffer, configuration.renderSize, rotation,
                                                   segment.preferredTransform(), segment.sourceVideoTrack().pixelAspect);
        // A frame that starts inside the window but was decoded from just before it (its start is
        // before the window's start) is shown from the segment's first instant.
        MediaTime time = sample.presentationTime;
        if (time < segment.timelineOffset()) time = segment.timelineOffset();
        appendFrame(drawn, time, videoInput, writer);
        processed += frameSeconds(sample, configuration.frameRate);
        if (progress) progress(std::min(processed / total, 1.0));
    }
};

// Every segment's pictures in order (the first segment's first picture is already written).
void renderVideoSegments(Readers& readers, const NativeJoinRenderPipeline::Configuration& configuration,
                         FrameAppender& appender, const Say& say) {
    const int count = static_cast<int>(readers.size());
    for (int index = 0; index < count; ++index) {
        NativeJoinSegmentReader& segment = *readers[static_cast<std::size_t>(index)];
        const int rotation = rotationOf(configuration, static_cast<std::size_t>(index));
        const QString video = videoName(configuration, segment, static_cast<std::size_t>(index));
        while (std::optional<MediaSample> sample = naming(video, [&] { return segment.nextVideoSampleBuffer(); })) {
            if (!sample->hasImageBuffer()) continue;
            naming(video, [&] { appender.drawAndAppend(*sample, segment, rotation); });
        }
        if (isCancelled()) checkCancellation();
        say(QStringLiteral("Native Join: video segment ") + QString::number(index + 1) + QLatin1Char('/') +
            QString::number(count) + QStringLiteral(" drained"));
    }
}

}  // namespace

QString NativeJoinRenderPipeline::clipName(std::size_t index, const QString& url) {
    return QStringLiteral("clip %1 “%2”").arg(index + 1).arg(QFileInfo(url).fileName());
}

void NativeJoinRenderPipeline::rethrowNaming(const QString& where) {
    const auto named = [&where](const std::exception& error) {
        const QString cause = whatFailed(error);
        return cause.startsWith(where) ? cause : where + QStringLiteral(": ") + cause;
    };
    try {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const VideoJoinerError& error) {
        throw VideoJoinerError(error.value(), named(error));
    } catch (const VideoProcessingError& error) {
        throw VideoProcessingError(error.value(), named(error));
    } catch (const std::exception& error) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, named(error));
    }
}

Frame NativeJoinRenderPipeline::renderBuffer(const Frame& frame, const QSizeF& size, int rotationDegrees,
                                             const QTransform& preferredTransform, PixelShape pixelAspect) {
    const double canvasWidth = std::floor(size.width());
    const double canvasHeight = std::floor(size.height());
    if (frame.isNull() || !(canvasWidth >= 1) || !(canvasHeight >= 1) || canvasWidth > 16384 || canvasHeight > 16384) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               QStringLiteral("no canvas of %1x%2 for a frame").arg(size.width()).arg(size.height()));
    }
    const int width = static_cast<int>(canvasWidth);
    const int height = static_cast<int>(canvasHeight);
    const QRectF picture(0, 0, frame.width(), frame.height());

    // Upright as the file displays it (a matrix that cannot be inverted is ignored), then the
    // user's turn: positive degrees turn counter-clockwise as seen, which with y pointing down
    // is a negative angle for QTransform.
    // Pixels that are not square are first widened or narrowed to the picture's shown shape.
    const QTransform shaped =
        pixelAspect.isSquare() ? QTransform() : QTransform::fromScale(pixelAspect.ratio(), 1);
    QTransform upright = preferredTransform.isAffine() && preferredTransform.isInvertible()
                             ? anchoredAtOrigin(shaped * preferredTransform, picture)
                             : shaped;
    QTransform turned = upright;
    if (rotationDegrees % 360 != 0) turned = anchoredAtOrigin(upright * QTransform().rotate(-rotationDegrees), picture);

    // Aspect fit (also enlarging small frames), centred.
    const QRectF shown = turned.mapRect(picture);
    const double scale = std::min(height / shown.height(), width / shown.width());
    const QTransform fitted = turned * QTransform::fromScale(scale, scale) *
                              QTransform::fromTranslate((width - shown.width() * scale) * 0.5,
                                                        (height - shown.height() * scale) * 0.5);
    // The geometry above maps pixel edges; the resampler maps pixel centres.
    const QTransform centres = QTransform::fromTranslate(0.5, 0.5) * fitted * QTransform::fromTranslate(-0.5, -0.5);
    // A picture that already is the canvas is used as it is (frames are never written to).
    if (frame.width() == width && frame.height() == height && centres.type() <= QTransform::TxTranslate &&
        std::abs(centres.dx()) < 1e-9 && std::abs(centres.dy()) < 1e-9) {
        return frame;
    }
    const cv::Matx23d matrix(centres.m11(), centres.m21(), centres.dx(), centres.m12(), centres.m22(), centres.dy());

    Frame canvas(width, height);
    cv::Mat target = canvas.mat();
    cv::warpAffine(frame.mat(), target, matrix, target.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0, 0, 0, 255));
    return canvas;
}

QString NativeJoinRenderPipeline::render(const Configuration& configuration, const ProgressCallback& progress,
                                         const StageCallback& stage) const {
    const auto say = [&](const QString& line) {
        if (stage) stage(line);
    };

    if (configuration.clips.empty()) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack, QStringLiteral("no clips to join"));
    }
    const CanvasSize canvas = canvasSize(configuration.renderSize);
    refuseHdrClips(configuration);
    // Written under a hidden, recorded work name and renamed into place once finished: a run
    // stopped at any moment (a kill included) leaves nothing under the output's name, and an
    // earlier file there stays until then.
    const FileOps::PartialOutput work(configuration.outputURL);

    std::vector<QString> clipFilters;
    const OutputColour colour = writtenColour(configuration, canvas, clipFilters);
    Readers readers = openReaders(configuration, clipFilters, colour, say);
    const double total = timelineSeconds(readers);
    std::optional<MediaSample> firstSample = startFirstReader(configuration, *readers.front(), say);

    say(QStringLiteral("Native Join: create writer"));
    AssetWriter writer(work.path());
    AssetWriter::Input& videoInput = addVideoInput(writer, configuration, canvas, colour);
    const VideoJoiner::SoundTrackPlan plan = soundTrackPlanOf(readers);
    const std::vector<AudioSetup> audio = addAudioInputs(writer, configuration, readers, plan, say);
    if (!writer.startWriting()) throwWriterError(writer);
    writer.startSession(MediaTime::zero());
    say(QStringLiteral("Native Join: writer started"));

    // From here on a failure must stop the audio pumps before the writer and readers go away:
    // a cancelled pump ends at its next sample, and cancelled readers yield none.
    // One pump per joined sound track, each pulling its own outputs of the clips.
    std::vector<std::unique_ptr<AudioPumpThread>> pumps;
    StopOnFailure stopOnFailure{writer, readers, pumps};
    startRemainingReaders(readers, configuration);
    std::vector<std::shared_ptr<std::size_t>> pulling;
    for (const AudioSetup& track : audio) {
        pumps.push_back(std::make_unique<AudioPumpThread>());
        pulling.push_back(std::make_shared<std::size_t>(0));
        if (track.input) {
            pumps.back()->start(audioSources(readers, track, plan, configuration, pulling.back()), *track.input, writer);
        }
    }

    FrameAppender appender{configuration, videoInput, writer, progress, total};
    naming(videoName(configuration, *readers.front(), 0),
           [&] { appender.drawAndAppend(*firstSample, *readers.front(), rotationOf(configuration, 0)); });
    firstSample.reset();
    renderVideoSegments(readers, configuration, appender, say);
    videoInput.finish();

    for (std::size_t k = 0; k < pumps.size(); ++k) {
        try {
            pumps[k]->finish();
        } catch (...) {
            const std::size_t index = std::min(*pulling[k], readers.size() - 1);
            rethrowNaming(soundNameOn(configuration, *readers[index], index, plan, audio[k].track));
        }
    }
    for (const AudioSetup& track : audio) {
        if (track.input) track.input->finish();
    }

    checkCancellation();
    // What the encoders still hold when the writing ends are the last clip's pictures and sound.
    naming(clipLabel(configuration, readers.size() - 1), [&] {
        if (!writer.finishWriting()) throwWriterError(writer);
    });
    stopOnFailure.armed = false;

    // Into place as every engine's output: private clips give a private file (before it appears
    // under its name), and it is recorded as the app's.
    QStringList otherClips;
    for (std::size_t i = 1; i < configuration.clips.size(); ++i) otherClips << configuration.clips[i].url;
    FileOps::placeOutput({work.path(), configuration.clips.front().url, configuration.outputURL, false, otherClips});
    if (progress) progress(1.0);
    say(QStringLiteral("Native Join: writer finished"));
    return configuration.outputURL;
}

}  // namespace kivo
