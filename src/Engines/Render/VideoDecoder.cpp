/*
 * Opens a source file and prepares a reader for it without starting it, then offers the two
 * adjustments its pictures and samples need. load() finds the video track, attaches a decoding
 * output to it and a pass-through output to each sound track the reader accepts.
 * convertColourForOutput() then sets the colour conversion on the video output, which has to
 * happen before reading starts. Once samples flow, measureFromStart() shifts their times so that
 * the file begins at zero.
 */
#include "Engines/Render/VideoDecoder.h"

#include "Engines/Shared/SoundTracks.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Render/RenderContext.h"

#include <QFileInfo>

namespace kivo {

namespace {

// The program's own errors carry a domain and a code; any other exception is given the domain
// \"std\" and code 0, so the debug line keeps one shape.
QString failureDetails(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        return QStringLiteral("domain=%1 code=%2 info=%3").arg(e->domain()).arg(e->code()).arg(e->message());
    }
    return QStringLiteral("domain=std code=0 info=") + QString::fromUtf8(error.what());
}

}  // namespace

VideoDecoder VideoDecoder::load(const QString& input, AssetReader::PixelFormat pixelFormat) {
    renderDebugPrint(QStringLiteral("decoder load start ") + QFileInfo(input).fileName());
    VideoDecoder decoder;
    decoder.asset = MediaAsset(input);
    renderDebugPrint(QStringLiteral("decoder load tracks"));
    try {
        decoder.asset.load();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        renderDebugPrint(QStringLiteral("decoder load tracks failed ") + failureDetails(error));
        throw;
    }
    const std::optional<MediaTrack> video = decoder.asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(NativeRenderError(NativeRenderErrorCode::missingInput, input + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }
    renderDebugPrint(QStringLiteral("decoder video track ok"));
    decoder.videoTrack = *video;
    decoder.origin = decoder.asset.startTime();
    decoder.sourceSize = video->naturalSize;
    renderDebugPrint(QStringLiteral("decoder source size ok %1x%2")
                         .arg(static_cast<qint64>(decoder.sourceSize.width()))
                         .arg(static_cast<qint64>(decoder.sourceSize.height())));
    renderDebugPrint(QStringLiteral("decoder load audio tracks"));
    try {
        decoder.reader = std::make_shared<AssetReader>(decoder.asset);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        renderDebugPrint(QStringLiteral("decoder reader create failed ") + failureDetails(error));
        throw;
    }
    decoder.videoOutput = decoder.reader->addDecodingOutput(*video, pixelFormat);
    if (!decoder.videoOutput) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                input + QStringLiteral(": its video track cannot be decoded"));
    }
    decoder.videoOutput->alwaysCopiesSampleData = false;
    for (const MediaTrack& audio : SoundTracks::all(decoder.asset)) {
        AssetReader::TrackOutput* output = decoder.reader->addPassthroughOutput(audio);
        // A sound track the reader rejects is skipped, not fatal: the video and the remaining
        // tracks stay usable.
        if (!output) {
            renderDebugPrint(QStringLiteral("decoder audio output rejected stream=") + QString::number(audio.streamIndex));
            continue;
        }
        output->alwaysCopiesSampleData = false;
        decoder.audioOutputs.push_back(output);
        renderDebugPrint(QStringLiteral("decoder audio output armed"));
    }
    if (!decoder.audioOutputs.empty()) decoder.audioOutput = decoder.audioOutputs.front();
    return decoder;
}

OutputColour VideoDecoder::convertColourForOutput(int outputHeight) {
    const VideoColour source = readVideoColour(asset.path());
    const OutputColour colour = OutputColour::forSource(source, outputHeight);
    // An HDR source leaves here before a filter or a held colour is set, so its pictures keep
    // their stored values and heldColour keeps its default.
    if (colour.isHdr()) return colour;
    if (videoOutput) {
        // The filter, the RGB colour and heldColour are set together: a picture must be turned
        // into BGRA with the same matrix whether the reader or the render step converts it.
        videoOutput->colourFilter = colour.inputFilter(source);
        videoOutput->rgbColour = colour.held();
    }
    heldColour = colour.held();
    return colour;
}

void VideoDecoder::measureFromStart(MediaSample& sample) const { kivo::measureFromStart(sample, origin); }

void measureFromStart(MediaSample& sample, const MediaTime& origin) {
    if (!origin.isNumeric() || origin == MediaTime::zero()) return;
    // The origin is converted to each time's own timescale before subtracting. With an origin of
    // 1.4 s and a timescale of 90000, a sample at 135000 becomes 135000 - 126000 = 9000, or 0.1 s.
    // Times that are not numeric, such as an absent decode time, are left as they are.
    const auto shifted = [&origin](const MediaTime& time) {
        return time.isNumeric() ? time - origin.convertScale(time.timescale) : time;
    };
    sample.presentationTime = shifted(sample.presentationTime);
    sample.decodeTime = shifted(sample.decodeTime);
}

}  // namespace kivo
