#pragma once

// What the Intro/Outro engine learned about one video from its probe.

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/VideoColour.h"
#include "Platform/Media/PictureChoice.h"

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kivo {

struct IntroOutroSourceInfo {
    double duration = 0;  // seconds
    QSizeF size;          // the video stream's stored width and height in pixels
    PixelShape pixelAspect;  // the stored pixels' shape (square when the file gives none)
    double fps = 0;       // 0 when the probe found no frame rate
    std::optional<QString> videoCodecName;  // as ffprobe names it
    std::optional<QString> audioCodecName;
    std::int64_t fileSizeBytes = 0;
    std::int64_t bitRate = 0;  // bits per second
    std::optional<QString> pixelFormat;
    std::optional<double> rotation;  // degrees
    bool hasAudio = false;
    int audioTracks = 0;  // sound tracks, each kept by every route
    // The sound track (0 = the first sound track) the source marks default; -1 when none is marked.
    int defaultAudioTrack = -1;
    // The codec of the first sound track that is not AAC ("pcm_s16le"); none when every one is.
    // Sound is copied only when every track is AAC.
    std::optional<QString> nonAacAudioCodecName;
    // What ffmpeg is told of the sound tracks' layouts when a route encodes them ("-filter:a:1",
    // "pan=stereo|...": a mix for a track AAC cannot carry; SoundTracks::ffmpegSoundLayouts).
    QStringList soundLayoutArguments;
    std::optional<QString> extensionLowercased;
    // The picture's colour as stored (read in-process): an HDR source is written as that HDR.
    VideoColour colour;
    // The picture the routes take: the video track players play (behind a cover, by its index).
    PictureStream picture;

    friend bool operator==(const IntroOutroSourceInfo&, const IntroOutroSourceInfo&) = default;
};

}  // namespace kivo
