#pragma once

// Helpers of the cut, encode and optimize tests: sources copied into a private folder (outputs
// land beside their input), pictures as a player shows them, and progress captured on the GUI
// thread.

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

namespace kivo::test {

// Copies `source` into a new private folder under `name` (keeping its extension when `name`
// has none) and returns the copy's path.
QString copyIntoPrivateFolder(const QString& source, const QString& name = QStringLiteral("source.mp4"));

// Extra clips of the optimize tests, made with ffmpeg's lavfi sources (1.2 s, 25 fps, the
// marked corner drawn top-left) and cached in the build tree:
enum class EncodeClip {
    highRate,         // 320x240 H.264 at about 6 Mbit/s + AAC stereo: too big, so it is re-encoded
    highRateRotated,  // highRate stream-copied with rotate=90 metadata
    highRateMono,     // highRate with AAC mono 44.1 kHz
    highRateSilent,   // highRate without audio
    opusInMatroska,   // 320x240 H.264 + Opus stereo in MKV
};
QString encodeClip(EncodeClip which);

// Frame `index` of a file as ffmpeg shows it, display matrix applied; null when it cannot.
QImage displayedFrame(const QString& file, int index = 0);
// Where the fixtures' red marked corner is in a displayed picture: "top-left", "top-right",
// "bottom-left", "bottom-right", or "none".
QString markedCorner(const QImage& image);

// ffprobe facts of the first video / audio stream ("" / 0 when absent).
struct StreamFacts {
    QString videoCodec;  // "h264", "hevc"
    QString videoTag;    // "avc1", "hvc1"
    int width = 0;
    int height = 0;
    int frameCount = 0;  // counted packets
    QString audioCodec;  // "aac", or "" without audio
    int audioChannels = 0;
    std::int64_t audioBitRate = 0;
    double duration = 0;  // container, seconds
};
StreamFacts streamFacts(const QString& file);

// Runs `work` on a worker thread while the GUI thread's event loop runs, recording every value
// `progress` receives and whether each arrived on the GUI thread. Rethrows what `work` threw.
struct ProgressRecord {
    std::vector<double> values;
    bool allOnGuiThread = true;
};
void runOffGuiThread(const std::function<void(const std::function<void(double)>& progress)>& work,
                     ProgressRecord& record);

// Thread-safe recorder for stage texts and progress delivered on any thread.
class CallbackRecorder {
public:
    std::function<void(const QString&)> stageHandler();
    std::function<void(double)> progressHandler();
    QStringList stages() const;
    std::vector<double> progress() const;

private:
    mutable std::mutex mutex_;
    QStringList stages_;
    std::vector<double> progress_;
};

}  // namespace kivo::test
