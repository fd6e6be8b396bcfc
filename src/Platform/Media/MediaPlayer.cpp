/*
 * Plays a file's pictures on the GUI thread while a background task decodes ahead of them. A new
 * source, a seek or a replay starts a fresh Session, whose thread fills a bounded picture queue
 * and a sound queue under one mutex. Posted wakes and a single-shot timer lead to presentDue(),
 * which shows the newest picture that is due. Time runs on a monotonic clock set from the
 * session's first shown picture, and the audio sink pulls sound that is fitted to that clock. A
 * session is cancelled and waited for before it is released.
 */
#include "Platform/Media/MediaPlayer.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/PlayerDecoder.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace kivo {

namespace {

// The steady clock never jumps when the system time is changed, so playback time cannot leap with
// it.
long long monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pictures decoded ahead of the clock. Enough to ride out a slow frame; few enough that
// full-size 1080p frames stay within a few dozen megabytes.
constexpr std::size_t kPictureQueue = 6;
// Sound decoded ahead; older samples are dropped beyond it (they would be late anyway).
constexpr double kSoundAheadSeconds = 3.0;
// Sound further than this from the clock is dropped (late) or preceded by silence (early).
constexpr double kSoundTolerance = 0.06;

// Gives nothing for an unknown sample format or a rate that is not positive; defaultDevice() then
// reports no usable device and playback goes on without sound.
std::optional<PlayerDecoder::AudioFormat> decoderFormat(const QAudioFormat& format) {
    PlayerDecoder::AudioFormat out;
    out.sampleRate = format.sampleRate();
    out.channels = std::clamp(format.channelCount(), 1, 2);
    switch (format.sampleFormat()) {
        case QAudioFormat::UInt8: out.sampleFormat = AV_SAMPLE_FMT_U8; break;
        case QAudioFormat::Int16: out.sampleFormat = AV_SAMPLE_FMT_S16; break;
        case QAudioFormat::Int32: out.sampleFormat = AV_SAMPLE_FMT_S32; break;
        case QAudioFormat::Float: out.sampleFormat = AV_SAMPLE_FMT_FLT; break;
        default: return std::nullopt;
    }
    if (out.sampleRate <= 0) return std::nullopt;
    return out;
}

}  // namespace

// What the decoding thread hands to the GUI thread, and the thread itself.
struct MediaPlayer::Session {
    // The path and settings are read by the thread without the lock, so they must be complete
    // before the task starts. The size limits are atomics because the GUI thread may change them
    // while decoding runs.
    QString path;
    PlayerDecoder::Settings settings;
    std::atomic<int> maxWidth{0};
    std::atomic<int> maxHeight{0};
    std::function<void()> wake;  // asks the GUI thread to look (queued; never blocks)

    // Guards the queues and the plain fields that follow, up to the sound byte count. The decoding
    // thread waits on `space` for room in the picture queue; presentDue() and cancel() signal it.
    std::mutex mutex;
    std::condition_variable space;
    std::deque<PlayerDecoder::Picture> pictures;
    bool finished = false;
    // infoReady is set by the thread once the duration and hasAudio can be read, infoTaken by the
    // GUI thread, so durationChanged goes out once per session.
    bool infoReady = false;
    bool infoTaken = false;
    double duration = 0;
    bool hasAudio = false;
    QString error;
    bool cancelled = false;

    // Sound waiting for the device.
    struct Chunk {
        QByteArray samples;
        double time = 0;
        // Bytes of this chunk already played or dropped; the chunk leaves the queue when this
        // reaches its size.
        qsizetype offset = 0;
    };
    std::deque<Chunk> sound;
    // Unread bytes over the whole queue: every push, read and drop must adjust it, as the limit in
    // run() is measured against it.
    qsizetype soundBytes = 0;

    // True from the request of a wake until onSessionWake() clears it, so several requests in
    // between post a single call.
    std::atomic<bool> wakePending{false};
    TaskHandle<void> task;

    void requestWake() {
        if (!wakePending.exchange(true)) wake();
    }

    void run() {
        try {
            PlayerDecoder decoder(path, settings);
            decoder.setMaximumSize(QSize(maxWidth.load(), maxHeight.load()));
            {
                std::lock_guard lock(mutex);
                duration = decoder.duration();
                hasAudio = decoder.hasAudio();
                infoReady = true;
            }
            requestWake();
            // Pictures hold the thread back when their queue is full, but sound never does. The
            // device starts pulling only after the first picture is shown, so a thread waiting for
            // sound to drain could keep that picture from ever arriving.
            for (;;) {
                decoder.setMaximumSize(QSize(maxWidth.load(), maxHeight.load()));
                PlayerDecoder::Item item = decoder.next();
                if (auto* picture = std::get_if<PlayerDecoder::Picture>(&item)) {
                    std::unique_lock lock(mutex);
                    space.wait(lock, [&] { return cancelled || pictures.size() < kPictureQueue; });
                    if (cancelled) return;
                    const bool wasEmpty = pictures.empty();
                    pictures.push_back(std::move(*picture));
                    lock.unlock();
                    // Only a push into an empty queue needs a wake: with pictures left in the
                    // queue, presentDue() has already seen one and, while playing, set its timer
                    // for it.
                    if (wasEmpty) requestWake();
                } else if (auto* chunk = std::get_if<PlayerDecoder::Sound>(&item)) {
                    std::lock_guard lock(mutex);
                    // For example, 48000 Hz with 4-byte frames gives 3.0 * 48000 * 4 = 576000
                    // bytes. settings.audio must be set whenever the decoder hands out sound.
                    const qsizetype limit = static_cast<qsizetype>(kSoundAheadSeconds * settings.audio->sampleRate) *
                                            settings.audio->bytesPerFrame();
                    soundBytes += chunk->samples.size();
                    sound.push_back(Chunk{std::move(chunk->samples), chunk->time, 0});
                    // The newest chunk stays even if it alone exceeds the limit. A partly read
                    // front chunk gives back only its unread bytes, since the read ones were
                    // already subtracted.
                    while (soundBytes > limit && sound.size() > 1) {
                        soundBytes -= sound.front().samples.size() - sound.front().offset;
                        sound.pop_front();
                    }
                } else {
                    break;
                }
            }
            {
                std::lock_guard lock(mutex);
                finished = true;
            }
        } catch (const CancellationError&) {
            // A cancelled session is being torn down by the GUI thread, so it reports neither an
            // end nor an error.
            return;
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex);
            this->error = describe(error);
            finished = true;
            // A failure before the information was ready still releases it, so the player takes
            // over a duration of 0 and no audio.
            infoReady = true;
        }
        requestWake();
    }

    // The flag is set under the mutex so that a thread about to wait for space cannot miss it. The
    // notification frees a thread waiting on a full queue, and cancelling the task reaches one
    // that is busy in the decoder.
    void cancel() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        space.notify_all();
        task.cancel();
    }

    // Fills `out` with the sound due at `clock` (seconds, as the device will play the first
    // byte): late samples are dropped, early ones wait behind silence.
    void readSound(char* out, qsizetype length, double clock, const PlayerDecoder::AudioFormat& format) {
        const int frameBytes = format.bytesPerFrame();
        const double bytesPerSecond = static_cast<double>(format.sampleRate) * frameBytes;
        // Unsigned 8-bit sound rests at its midpoint, 0x80; the other formats rest at zero, so one
        // repeated byte serves as silence for all of them.
        const char silence = format.sampleFormat == AV_SAMPLE_FMT_U8 ? char(0x80) : char(0);
        qsizetype written = 0;
        std::lock_guard lock(mutex);
        while (written < length) {
            if (sound.empty()) break;
            Chunk& chunk = sound.front();
            // The time of the chunk's first unread byte: a chunk at 2.0 s with 96000 bytes used,
            // at 192000 bytes per second, continues at 2.5 s. `now` moves on in the same way with
            // the bytes already written.
            const double at = chunk.time + static_cast<double>(chunk.offset) / bytesPerSecond;
            const double now = clock + static_cast<double>(written) / bytesPerSecond;
            if (at < now - kSoundTolerance) {
                // Late: drop up to the clock.
                qsizetype drop = static_cast<qsizetype>((now - at) * bytesPerSecond) / frameBytes * frameBytes;
                // At least one frame goes, so the loop always advances, and never more than the
                // chunk still holds. At 192000 bytes per second, sound 0.1 s late loses about
                // 19200 bytes; if the chunk is shorter, the next one is judged anew.
                drop = std::min(std::max<qsizetype>(drop, frameBytes), chunk.samples.size() - chunk.offset);
                chunk.offset += drop;
                soundBytes -= drop;
            } else if (at > now + kSoundTolerance) {
                // Early: silence until it is due.
                qsizetype gap = static_cast<qsizetype>((at - now) * bytesPerSecond) / frameBytes * frameBytes;
                // The silence runs up to the chunk's own time, not just to the edge of the
                // tolerance, so the next pass finds it due and copies it. A gap longer than the
                // request fills the buffer and leaves the chunk for a later read.
                gap = std::min(gap, length - written);
                std::memset(out + written, silence, static_cast<std::size_t>(gap));
                written += gap;
                // A gap that rounds to no whole frame would repeat this pass forever.
                if (gap == 0) break;
                continue;
            } else {
                const qsizetype take = std::min(length - written, chunk.samples.size() - chunk.offset);
                std::memcpy(out + written, chunk.samples.constData() + chunk.offset, static_cast<std::size_t>(take));
                chunk.offset += take;
                written += take;
                soundBytes -= take;
            }
            if (chunk.offset >= chunk.samples.size()) sound.pop_front();
        }
        // When the queue runs dry the remainder is silence, so the caller always gets a full
        // buffer.
        if (written < length) std::memset(out + written, silence, static_cast<std::size_t>(length - written));
    }
};

// The default audio device, pulling sound from the session in the device's own rhythm.
class MediaPlayer::AudioOut final : public QIODevice {
public:
    AudioOut(const QAudioDevice& device, const QAudioFormat& format, PlayerDecoder::AudioFormat decoded,
             std::function<double()> clock)
        : format_(decoded), clock_(std::move(clock)) {
        sink_ = new QAudioSink(device, format, this);
        // A tenth of a second: 4800 frames at 48000 Hz. A short buffer keeps little sound from
        // before a pause or seek in the device.
        sink_->setBufferSize(static_cast<qsizetype>(0.1 * decoded.sampleRate) * decoded.bytesPerFrame());
        open(QIODevice::ReadOnly);
    }
    // The sink pulls through readData(), so it is stopped and deleted while this object is still
    // whole. As a child it would otherwise go only in the QObject destructor, after the members
    // here are gone.
    ~AudioOut() override {
        sink_->stop();
        delete sink_;
    }

    // The format the device was opened with, when there is a usable device.
    static std::optional<std::pair<QAudioDevice, QAudioFormat>> defaultDevice() {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) return std::nullopt;
        QAudioFormat format;
        format.setSampleRate(48000);
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Int16);
        // Asks for 48000 Hz 16-bit stereo first and falls back to the device's preferred format.
        if (!device.isFormatSupported(format)) format = device.preferredFormat();
        if (!decoderFormat(format)) return std::nullopt;
        return std::make_pair(device, format);
    }

    void attach(std::shared_ptr<Session> session) { session_ = std::move(session); }
    // A suspended sink is resumed and a stopped one started; one that is already active or idle is
    // left alone, so repeated calls do no harm.
    void start() {
        if (sink_->state() == QAudio::SuspendedState) {
            sink_->resume();
        } else if (sink_->state() != QAudio::ActiveState && sink_->state() != QAudio::IdleState) {
            sink_->start(this);
        }
    }
    void suspend() {
        if (sink_->state() == QAudio::ActiveState || sink_->state() == QAudio::IdleState) sink_->suspend();
    }
    bool isActive() const {
        return sink_->error() == QAudio::NoError &&
               (sink_->state() == QAudio::ActiveState || sink_->state() == QAudio::IdleState);
    }

    bool isSequential() const override { return true; }
    // Claims data at all times, because readData() can always supply silence; an empty report
    // could make the sink stop asking.
    qint64 bytesAvailable() const override { return 4096 + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // Rounds down to whole frames, so that a read never splits a sample between channels: 4098
        // bytes become 4096 with 4-byte frames.
        const qsizetype length = static_cast<qsizetype>(maxSize) / format_.bytesPerFrame() * format_.bytesPerFrame();
        if (length <= 0) return 0;
        // What the device still holds plays before these bytes.
        const double bytesPerSecond = static_cast<double>(format_.sampleRate) * format_.bytesPerFrame();
        const double buffered = static_cast<double>(std::max<qsizetype>(sink_->bufferSize() - sink_->bytesFree(), 0));
        // With 9600 bytes still in the device at 192000 bytes per second, the new bytes are heard
        // 0.05 s from now, so sound for that later time is fetched.
        const double clock = clock_() + buffered / bytesPerSecond;
        if (session_) {
            session_->readSound(data, length, clock, format_);
        } else {
            std::memset(data, 0, static_cast<std::size_t>(length));
        }
        return length;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    PlayerDecoder::AudioFormat format_;
    std::function<double()> clock_;
    QAudioSink* sink_ = nullptr;
    std::shared_ptr<Session> session_;
};

MediaPlayer::MediaPlayer(QObject* parent) : MediaPlayer(Options{}, parent) {}

MediaPlayer::MediaPlayer(Options options, QObject* parent) : QObject(parent), options_(options) {
    timer_ = new QTimer(this);
    // presentDue() sets the timer again for each following picture, as their spacing may vary.
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &MediaPlayer::presentDue);
}

// The session ends first, which detaches it from the audio output; the output then goes while the
// clock it reads through this player still exists.
MediaPlayer::~MediaPlayer() {
    endSession();
    audio_.reset();
}

// The playing state is kept: a player that is playing carries on with the new file as soon as its
// first picture arrives. An empty path only clears the player.
void MediaPlayer::setSource(const QString& path) {
    endSession();
    source_ = path;
    currentFrame_ = Frame();
    currentTime_ = 0;
    duration_ = 0;
    hasAudio_ = false;
    atEnd_ = false;
    framesShown_ = 0;
    errorString_.clear();
    if (!path.isEmpty()) startSession(0);
    emit sourceChanged();
    emit frameChanged();
}

void MediaPlayer::play() {
    if (playing_) return;
    playing_ = true;
    if (atEnd_ && !source_.isEmpty()) {
        // Play again from the start.
        atEnd_ = false;
        // The old thread has run to its end, so replaying needs a new session; its first picture
        // starts the clock.
        startSession(0);
    } else if (framesShown_ > 0 && !awaitingFirst_) {
        // Resumes from the time of the picture on screen, not from the frozen clock. While the
        // first picture is still awaited neither branch runs, and presentDue() starts clock and
        // sound when it comes.
        startClock(currentTime_);
        if (audio_ && hasAudio_) audio_->start();
        presentDue();
    }
    emit playingChanged();
}

void MediaPlayer::pause() {
    if (!playing_) return;
    playing_ = false;
    freezeClock();
    timer_->stop();
    if (audio_) audio_->suspend();
    emit playingChanged();
}

void MediaPlayer::stop() {
    const bool wasPlaying = playing_;
    playing_ = false;
    freezeClock();
    setSource(QString());
    if (wasPlaying) emit playingChanged();
}

// Works while paused too, as a session's first picture is shown without playing. Infinite and NaN
// values count as 0, and a duration of 0 sets no upper limit. position() keeps the old time until
// the new picture arrives.
void MediaPlayer::seek(double seconds) {
    if (source_.isEmpty()) return;
    double target = std::max(0.0, std::isfinite(seconds) ? seconds : 0.0);
    if (duration_ > 0) target = std::min(target, duration_);
    atEnd_ = false;
    startSession(target);
}

double MediaPlayer::position() const { return currentTime_; }

bool MediaPlayer::isDecodedAhead() const {
    if (!session_) return true;
    // A file with fewer pictures than the queue has places never fills it, so a finished task
    // counts as well.
    if (session_->task.isFinished()) return true;
    std::lock_guard lock(session_->mutex);
    // A full queue was never empty at its last push, so that push asked for no wake: the
    // thread's last wake went out before it.
    return session_->pictures.size() >= kPictureQueue;
}

bool MediaPlayer::isAudioPlaying() const { return audio_ && hasAudio_ && playing_ && audio_->isActive(); }

void MediaPlayer::setMaximumFrameSize(const QSize& size) {
    maximumFrameSize_ = size;
    if (session_) {
        // The thread reads these before each item, so a new size affects pictures decoded from
        // then on, not those already queued. An invalid size is stored as 0 by 0.
        session_->maxWidth.store(size.isValid() ? size.width() : 0);
        session_->maxHeight.store(size.isValid() ? size.height() : 0);
    }
}

void MediaPlayer::startSession(double from) {
    endSession();
    timer_->stop();
    auto session = std::make_shared<Session>();
    session->path = source_;
    session->settings.decoderThreads = options_.decoderThreads;
    session->settings.startAt = from;
    session->maxWidth.store(maximumFrameSize_.isValid() ? maximumFrameSize_.width() : 0);
    session->maxHeight.store(maximumFrameSize_.isValid() ? maximumFrameSize_.height() : 0);

    if (options_.audio) {
        // The output is made once and reused by later sessions, which are attached to it in turn.
        if (!audio_) {
            if (const auto device = AudioOut::defaultDevice()) {
                audio_ = std::make_unique<AudioOut>(device->first, device->second, *decoderFormat(device->second),
                                                    [this] { return clockNow(); });
            }
        }
        if (audio_) {
            const auto device = AudioOut::defaultDevice();
            if (device) session->settings.audio = decoderFormat(device->second);
        }
    }
    // The thread only posts to the GUI thread; what arrives after the player is gone (or after
    // the session was replaced) is dropped there.
    session->wake = [player = QPointer<MediaPlayer>(this), raw = session.get()] {
        MainThread::post([player, raw] {
            if (player && player->session_.get() == raw) player->onSessionWake();
        });
    };
    // The raw pointer stays valid because endSession() waits for the task before releasing the
    // session. A wake may be posted before session_ is set below, but it is queued behind this
    // call on the GUI thread.
    session->task = Task::run("media player", nullptr, [raw = session.get()] { raw->run(); });
    session_ = std::move(session);
    if (audio_) audio_->attach(session_);
    // The next picture is shown at once and the clock starts from it.
    clockRunning_ = false;
    awaitingFirst_ = true;
}

// The sound is detached first so the device stops drawing on this session. Cancelling must come
// before the wait: a thread held by a full picture queue would otherwise never return. The wait
// blocks the GUI thread until the task ends.
void MediaPlayer::endSession() {
    if (!session_) return;
    if (audio_) {
        audio_->suspend();
        audio_->attach(nullptr);
    }
    session_->cancel();
    session_->task.wait();
    session_.reset();
}

void MediaPlayer::onSessionWake() {
    if (!session_) return;
    // Cleared before the queue is looked at, so anything the thread adds afterwards can post a new
    // wake instead of being lost.
    session_->wakePending.store(false);
    presentDue();
}

// A base of 2.0 s started half a second ago reads 2.5 s; a stopped clock stays at its base.
double MediaPlayer::clockNow() const {
    if (!clockRunning_) return clockBase_;
    return clockBase_ + static_cast<double>(monotonicNanoseconds() - clockStartedAt_) / 1e9;
}

void MediaPlayer::startClock(double at) {
    clockBase_ = at;
    clockStartedAt_ = monotonicNanoseconds();
    clockRunning_ = true;
}

void MediaPlayer::freezeClock() {
    // The time must be read while the clock still runs; clearing the flag first would lose what
    // has passed since startClock().
    clockBase_ = clockNow();
    clockRunning_ = false;
}

// Runs on a wake, on the timer and from play(). It takes what it needs under the lock and emits
// signals only after releasing it, so slots never run with the session locked.
void MediaPlayer::presentDue() {
    if (!session_) return;
    Session& session = *session_;
    std::optional<PlayerDecoder::Picture> chosen;
    std::optional<double> nextTime;
    bool finished = false;
    bool newInfo = false;
    QString error;
    bool awaitingFirst = false;
    {
        std::lock_guard lock(session.mutex);
        if (session.infoReady && !session.infoTaken) {
            session.infoTaken = true;
            newInfo = true;
            duration_ = session.duration;
            hasAudio_ = session.hasAudio;
        }
        // The first picture of a session (a new file or a seek) shows at once.
        awaitingFirst = awaitingFirst_;
        const bool firstPending = !session.pictures.empty() && awaitingFirst;
        if (firstPending) {
            chosen = std::move(session.pictures.front());
            session.pictures.pop_front();
        }
        if (playing_ && (clockRunning_ || chosen)) {
            const double now = chosen ? chosen->time : clockNow();
            // Skips to the newest due picture: with 0.04 and 0.08 queued and the clock at 0.085,
            // 0.08 is shown and 0.04 dropped. The 2 ms allowance takes a picture that is nearly
            // due instead of setting another timer for it.
            while (!session.pictures.empty() && session.pictures.front().time <= now + 0.002) {
                chosen = std::move(session.pictures.front());
                session.pictures.pop_front();
            }
        }
        if (!session.pictures.empty()) nextTime = session.pictures.front().time;
        finished = session.finished;
        error = session.error;
    }
    // Pictures may have been taken, so a thread waiting on a full queue can go on.
    session.space.notify_all();

    if (newInfo) emit durationChanged();
    if (chosen) {
        const bool first = awaitingFirst;
        currentFrame_ = std::move(chosen->frame);
        currentTime_ = chosen->time;
        ++framesShown_;
        if (first) {
            awaitingFirst_ = false;
            // Set even when paused, so that the stopped clock reads the time of the picture on
            // screen.
            clockBase_ = currentTime_;
            if (playing_) {
                startClock(currentTime_);
                if (audio_ && hasAudio_) audio_->start();
            }
        }
        emit frameChanged();
    }
    if (!error.isEmpty() && errorString_ != error) {
        errorString_ = error;
        qCWarning(lcMedia).noquote() << "Preview of" << source_ << "failed:" << error;
        emit errorOccurred(error);
    }
    if (nextTime && playing_ && clockRunning_) {
        const double wait = std::max(0.0, *nextTime - clockNow());
        // Rounded up so the timer does not fire before the picture is due: 33.3 ms becomes 34.
        // With an empty queue no timer is set, and the next push asks for a wake.
        timer_->start(static_cast<int>(std::ceil(wait * 1000.0)));
    } else if (!nextTime && finished && !atEnd_ && framesShown_ > 0 && playing_) {
        // The end counts only while playing, once the thread has finished and the queue is empty.
        // State is settled before the signals, so a slot that calls play() from endReached starts
        // again from the beginning.
        atEnd_ = true;
        freezeClock();
        if (audio_) audio_->suspend();
        const bool wasPlaying = playing_;
        playing_ = false;
        if (wasPlaying) emit playingChanged();
        emit endReached();
    }
}

}  // namespace kivo
