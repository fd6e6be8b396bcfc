#pragma once

// Plays one media file: pictures as BGRA frames for a view to paint, sound through the default
// audio device. Our own player over the libav decoders (the same ones every engine uses), so
// it plays whatever the engines read (H.264, HEVC, VP9, MPEG-4 Part 2, AAC, Opus, MP3, PCM ...).
//
// One decoding thread per loaded file reads and decodes ahead into a short queue; the GUI
// thread shows each frame when the playback clock reaches its time (late frames are skipped,
// never waited for). The clock is the wall clock from the first frame on; the sound is kept on
// it (samples that fall behind are dropped, gaps are filled with silence). Without an audio
// device (a headless machine) the picture plays alone.
//
// Frames come upright as the file displays them (its rotation metadata applied) and scaled
// down to fit maximumFrameSize; the user's quarter turn is the view's to apply.
//
// GUI thread only. Destroying the player (or loading another file) stops and joins its thread.

#include "Platform/Media/Frame.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

namespace kivo {

class MediaPlayer : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Threads of the video decoder; 0 lets libav choose.
        int decoderThreads = 0;
        // Play the sound when the file has some and a device is there.
        bool audio = true;
    };

    explicit MediaPlayer(QObject* parent = nullptr);
    MediaPlayer(Options options, QObject* parent = nullptr);
    ~MediaPlayer() override;

    // Loads a file (stopping the one before) and shows its first frame; plays it when the
    // player is playing. An empty path unloads.
    void setSource(const QString& path);
    const QString& source() const { return source_; }

    void play();
    void pause();
    // Unloads the file and forgets the frame.
    void stop();
    // Goes on from `seconds` (clamped to the file), keeping the play or pause state.
    void seek(double seconds);

    bool isPlaying() const { return playing_; }
    // True once the last frame has been shown.
    bool atEnd() const { return atEnd_; }
    // Seconds since the file's start of the frame on show (0 before the first).
    double position() const;
    // Seconds; 0 until known.
    double duration() const { return duration_; }
    bool hasAudio() const { return hasAudio_; }
    // True while sound goes to a device.
    bool isAudioPlaying() const;

    // The frame on show; null until the first one arrives.
    const Frame& currentFrame() const { return currentFrame_; }
    // Frames shown since the last setSource (for tests and statistics).
    int framesShown() const { return framesShown_; }
    // True when the decoding thread has nothing more to hand over until a frame is shown: its
    // queue ahead of the frame on show is full, or it has ended. Every call it made to the GUI
    // thread is queued by then (for tests).
    bool isDecodedAhead() const;
    QString errorString() const { return errorString_; }

    // Frames are scaled (aspect kept, never up) to fit this box; empty: the file's own size.
    void setMaximumFrameSize(const QSize& size);

signals:
    void frameChanged();
    void sourceChanged();
    void durationChanged();
    void playingChanged();
    void endReached();
    void errorOccurred(const QString& message);

private:
    struct Session;
    class AudioOut;

    void startSession(double from);
    void endSession();
    void onSessionWake();
    void presentDue();
    double clockNow() const;
    void startClock(double at);
    void freezeClock();

    Options options_;
    QString source_;
    std::shared_ptr<Session> session_;
    std::unique_ptr<AudioOut> audio_;
    class QTimer* timer_ = nullptr;
    Frame currentFrame_;
    double currentTime_ = 0;
    double duration_ = 0;
    bool hasAudio_ = false;
    bool playing_ = false;
    bool atEnd_ = false;
    bool awaitingFirst_ = false;  // the next picture starts the session (a new file or a seek)
    int framesShown_ = 0;
    QString errorString_;
    QSize maximumFrameSize_;

    // The playback clock: `clockBase_` seconds at `clockStartedAt_` (ns of a monotonic clock)
    // while running; frozen at clockBase_ otherwise.
    double clockBase_ = 0;
    long long clockStartedAt_ = 0;
    bool clockRunning_ = false;
};

}  // namespace kivo
