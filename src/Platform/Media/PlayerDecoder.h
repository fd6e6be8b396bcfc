#pragma once

// The decoding half of the media player: reads one file from a start time and hands out, in
// file order, its pictures (BGRA, upright as the file displays them, scaled down to a box) and
// its sound (interleaved samples in the format the audio device asked for), each with its time
// in seconds from the file's start. Blocking; one thread at a time. Reads are broken off when
// the current task is cancelled (CancellationError).

#include "Platform/Media/Frame.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace kivo {

class PlayerDecoder {
public:
    // The sound as the device takes it.
    struct AudioFormat {
        int sampleRate = 48000;
        int channels = 2;
        // An AVSampleFormat, packed (AV_SAMPLE_FMT_S16, _S32, _FLT, _U8).
        int sampleFormat = 1;
        int bytesPerFrame() const;
    };

    struct Picture {
        Frame frame;
        double time = 0;
        double duration = 0;  // seconds until the next picture, as far as known
    };
    struct Sound {
        QByteArray samples;  // interleaved, in the AudioFormat given
        double time = 0;
    };
    struct End {};
    using Item = std::variant<Picture, Sound, End>;

    struct Settings {
        int decoderThreads = 0;               // 0: libav chooses
        std::optional<AudioFormat> audio;     // none: the sound is not decoded
        double startAt = 0;                   // seconds; pictures before it are skipped
    };

    // Opens the file (throws kivo::Error with a message when it cannot be read or has no
    // picture, CancellationError when cancelled).
    PlayerDecoder(const QString& path, const Settings& settings);
    ~PlayerDecoder();
    PlayerDecoder(const PlayerDecoder&) = delete;
    PlayerDecoder& operator=(const PlayerDecoder&) = delete;

    double duration() const;       // seconds; 0 when unknown
    bool hasAudio() const;         // the file has sound and it is decoded
    QSize displaySize() const;     // the picture as the file displays it (pixel aspect applied)
    int rotationDegrees() const;   // clockwise quarter turn the file asks for (0, 90, 180, 270)

    // Pictures that come after this call are scaled to fit `box` (empty: no limit).
    void setMaximumSize(const QSize& box);

    // The next picture or sound, or End when the file is done. A damaged packet is skipped.
    Item next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
