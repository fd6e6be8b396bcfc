#pragma once

// Writes a Composition (or a whole media file) to an MP4 file with one of a few presets, on a
// thread of its own, while the caller polls its progress and may cancel it.
//
// Presets:
//   highestQuality  H.264 (libx264, preset medium, CRF 18, High profile, 4:2:0), AAC 192 kb/s
//   mediumQuality   H.264 (libx264, preset veryfast, CRF 26, Main profile, 4:2:0), AAC 128 kb/s
//   hevc1920x1080   HEVC (libx265, preset fast, CRF 24, tagged hvc1, 4:2:0), the picture scaled
//                   down (never up) to fit 1920 x 1080 in its stored orientation, AAC 160 kb/s
//   passthrough     every packet copied as it is; nothing is decoded or encoded but a sound
//                   track MP4 cannot hold as it is (PCM, say), which is encoded as the
//                   re-encoding presets encode sound
// Every audio track with something on it is written, in the composition's order, each with the
// language and default flag of its first window's stream (the track's own language and flag
// where it has them). Re-encoding presets take each track to AAC at its first window's sample rate and channel
// layout (downmixed where AAC cannot carry it, see SoundLayout), with silence wherever the track is empty (up to the end of the composition); pass-through
// copies each track's packets up to its own end.
// Without a video composition the video keeps its frame timing and its stored size (but for the
// HEVC preset's limit) and is written with the video track's preferred transform as its display
// matrix; with one, it is rendered into the composition's canvas at its constant frame rate and
// written upright. Every output is MPEG-4 with its index at the front of the file.
//
// A failed or cancelled export removes what it wrote. An existing file at the output path is
// never overwritten: the export fails instead, so callers remove an old output first.

#include "Platform/Media/Composition.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

enum class ExportPreset { highestQuality, mediumQuality, hevc1920x1080, passthrough };

// The video encoder a preset runs, as FFmpeg names it ("libx264", "libx265"); "copy" for
// passthrough, which encodes nothing.
QString videoEncoderName(ExportPreset preset);

class ExportSession {
public:
    // Status numbers as the logs print them.
    enum class Status { unknown = 0, waiting = 1, exporting = 2, completed = 3, failed = 4, cancelled = 5 };

    ExportSession(Composition composition, ExportPreset preset);
    // Cancels a running export and waits for its thread.
    ~ExportSession();
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

    // Set these before exporting.
    void setOutputPath(const QString& path);
    QString outputPath() const;
    // The only container written is MPEG-4; the index goes at the front when this is true
    // (the default), else at the end.
    void setShouldOptimizeForNetworkUse(bool value);
    // Re-encoding presets only; ignored by passthrough.
    void setVideoComposition(std::optional<VideoComposition> videoComposition);

    // Starts the export on a thread of its own that carries the caller's task context; returns at
    // once. `completion` runs on that thread when the export has ended in any way. A second call
    // does nothing.
    void exportAsynchronously(std::function<void()> completion = {});
    // Asks a running export to stop: it ends with status cancelled, removes its output and its
    // error is CancellationError. Before the export starts, the export ends cancelled at once
    // when it is started. Safe from any thread, any number of times.
    void cancelExport();

    Status status() const;
    // Fraction of the output written, 0 to 1.
    float progress() const;
    // Why the export failed or was cancelled; null otherwise.
    std::exception_ptr error() const;

    // Blocks until a started export has ended; returns at once when none was started.
    void waitUntilFinished() const;

    // Convenience for engines: starts the export and calls `onProgress` with the session's
    // progress on the calling thread at once and every `interval` until the export ends. Then
    // returns when it completed, or throws its error (CancellationError when cancelled).
    void exportAndWait(std::chrono::milliseconds interval, const std::function<void(double)>& onProgress);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Test hooks, for a test that sets the readers' pace against the writer's whatever the machine.
// The re-encoding exports' source decoders run on `threads` threads from now on (0, the default:
// as many as libav likes).
void setExportDecoderThreadsForTesting(int threads);
// One read of a source packet by an export (re-encoding or pass-through): the source, its stream,
// the packets read from that stream before this one and the packets written to the output so far.
struct ExportReadStep {
    QString sourcePath;
    int streamIndex = -1;
    std::int64_t packetsRead = 0;
    std::int64_t packetsWritten = 0;
};
// `hook` is called before every such read, on the export's thread; a negative result (a libav
// error code) fails that read with it, as a drive that goes away would. Null removes it.
void setExportReadHookForTesting(std::function<int(const ExportReadStep&)> hook);

}  // namespace kivo
