#pragma once

// Opens a source for the native render and the native transcode: an unstarted reader with a
// decoding output (BGRA, or 4:2:0 pictures as decoded where possible) on the first video track and, when the file has one, a pass-through
// output on each audio track (samples as stored). The caller starts the reader and pulls
// the video on one thread and the audio on another.

#include "Platform/Media/AssetReader.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/VideoColour.h"

#include <QSizeF>
#include <QString>

#include <memory>
#include <vector>

namespace kivo {

struct VideoDecoder {
    MediaAsset asset;
    std::shared_ptr<AssetReader> reader;  // not started
    AssetReader::TrackOutput* videoOutput = nullptr;  // the pictures of videoTrack
    AssetReader::TrackOutput* audioOutput = nullptr;  // null without a readable audio track
    // Every readable audio track's output, in the file's order (audioOutput is the first).
    std::vector<AssetReader::TrackOutput*> audioOutputs;
    MediaTrack videoTrack;
    QSizeF sourceSize;  // stored frame size (the track's transform not applied)
    // Where the file's time starts (asset.startTime()): a transport stream may begin at 1.4 s or
    // at 1000 s, and the output must still begin at zero.
    MediaTime origin = MediaTime::zero();

    // The sample's times counted from the file's start, as effects and writers want them.
    void measureFromStart(MediaSample& sample) const;

    // The colour the decoded pictures hold (OutputColour::held()): a 4:2:0 picture turned into
    // BGRA is read with its matrix, the one the encoder writes it back with. BT.601 until
    // convertColourForOutput() sets it.
    VideoColour heldColour;

    // The colour an output of this source alone, `outputHeight` lines high, is written in; the
    // pictures are converted to it as they are decoded where they are shown otherwise, and the
    // BGRA frames made with its matrix (heldColour). Call before the reader starts. The frames
    // are 8-bit: an HDR source is read as it is stored.
    OutputColour convertColourForOutput(int outputHeight);

    // Fails with NativeRenderError::missingInput when there is no video track,
    // NativeRenderError::exportFailed when the video cannot be read; the asset's load errors
    // pass through.
    static VideoDecoder load(const QString& input,
                             AssetReader::PixelFormat pixelFormat = AssetReader::PixelFormat::bgra);
};

// Moves the sample's presentation and decode times back by `origin`.
void measureFromStart(MediaSample& sample, const MediaTime& origin);

}  // namespace kivo
