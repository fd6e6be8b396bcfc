/*
 * Supplies the input clips for encoding tests and the means to inspect their results. Clips are
 * generated by ffmpeg from a recipe, written under a temporary name and renamed into a cache
 * folder, where later calls find them. Results are examined through ffmpeg and ffprobe child
 * processes, as a picture or as stream facts. Work under test can run on a worker thread while the
 * calling thread keeps handling events, and a mutex-guarded recorder collects callbacks from
 * several threads.
 */
#include "support/EncodeTestSupport.h"
#include "Platform/Foundation/ChildProcess.h"

#include "Platform/Foundation/MainThread.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <atomic>
#include <exception>
#include <thread>

namespace kivo::test {

QString copyIntoPrivateFolder(const QString& source, const QString& name) {
    QString fileName = name;
    // A name without an extension takes the source's: "clip" copied from "a.mkv" becomes
    // "clip.mkv".
    if (QFileInfo(name).suffix().isEmpty()) fileName += QLatin1Char('.') + QFileInfo(source).suffix();
    const QString copy = QDir(makeTempFolder(QStringLiteral("encode"))).filePath(fileName);
    // A failed copy gives an empty path, which the caller has to check for.
    if (!QFile::copy(source, copy)) return {};
    return copy;
}

namespace {

bool runTool(const QString& program, const QStringList& arguments) {
    try {
        // A non-zero exit and an exception from the run both end up as false, so encodeClip has a
        // single failure path on which to remove its partial file.
        return ChildProcess::run(program, arguments, std::chrono::minutes(2)).status.success();
    } catch (const std::exception&) {
        return false;
    }
}

QStringList highRateVideoInput() {
    // The red box of 40x30 is an eighth of each side, which is what markedCorner relies on. 1.2 s
    // at 25 fps makes 30 frames.
    return {"-f", "lavfi", "-i",
            "testsrc2=size=320x240:rate=25:duration=1.2,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill,noise=alls=12:allf=t"};
}

QStringList highRateVideoCodec() {
    // With equal minimum and maximum rates and nal-hrd=cbr, x264 pads the stream where the picture
    // needs fewer bits, so the clip stays near 6 Mbit/s: about 900 kB of video for 1.2 s.
    return {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "6M", "-minrate", "6M",
            "-maxrate", "6M", "-bufsize", "3M", "-x264-params", "nal-hrd=cbr"};
}

QStringList audioInput(int channels, int sampleRate) {
    return {"-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=%1:duration=1.2,aformat=channel_layouts=%2")
                .arg(sampleRate)
                .arg(channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"))};
}

// ffmpeg applies options to the next file named, so the inputs come first, then the codec options,
// and the caller appends the output path last. `highRate` is used only by the rotated clip.
QStringList recipe(EncodeClip which, const QString& highRate) {
    QStringList common{"-v", "error", "-y"};
    switch (which) {
        case EncodeClip::highRate:
            return common + highRateVideoInput() + audioInput(2, 48000) + highRateVideoCodec() +
                   QStringList{"-c:a", "aac", "-shortest"};
        case EncodeClip::highRateRotated:
            return common + QStringList{"-i", highRate, "-c", "copy", "-metadata:s:v:0", "rotate=90"};
        case EncodeClip::highRateMono:
            return common + highRateVideoInput() + audioInput(1, 44100) + highRateVideoCodec() +
                   QStringList{"-c:a", "aac", "-shortest"};
        case EncodeClip::highRateSilent:
            return common + highRateVideoInput() + highRateVideoCodec();
        case EncodeClip::opusInMatroska:
            return common + highRateVideoInput() + audioInput(2, 48000) + highRateVideoCodec() +
                   QStringList{"-c:a", "libopus", "-shortest"};
    }
    return {};
}

}  // namespace

QString encodeClip(EncodeClip which) {
    static std::recursive_mutex mutex;  // the rotated clip is made from the plain one
    std::lock_guard lock(mutex);
    const QString folder = QStringLiteral(KIVO_FIXTURE_CACHE) + QStringLiteral("/encode-v1");
    QDir().mkpath(folder);
    // Indexed by the enumerator's value, so the order must match EncodeClip, and a new clip needs
    // an entry here as well as a recipe.
    static const char* const names[] = {"high-rate.mp4", "high-rate-rotated.mp4", "high-rate-mono.mp4",
                                        "high-rate-silent.mp4", "opus.mkv"};
    const QString name = QString::fromLatin1(names[static_cast<int>(which)]);
    const QString path = QDir(folder).filePath(name);
    // Any non-empty file counts as finished. A changed recipe therefore has no effect on clips
    // already cached unless the folder or file name changes too.
    if (QFileInfo(path).size() > 0) return path;
    const QString highRate = which == EncodeClip::highRateRotated ? encodeClip(EncodeClip::highRate) : QString();
    // The unique part keeps processes from writing to the same file, and the real name stays at
    // the end so that ffmpeg can choose the container from the extension. Renaming within one
    // folder means the final path does not show a half-written clip.
    const QString partial = QDir(folder).filePath(QStringLiteral("partial-") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('-') + name);
    // QFile::rename does not replace an existing file, so losing the race to another process also
    // leads into this branch.
    if (!runTool(ffmpegPath(), recipe(which, highRate) << partial) || !QFile::rename(partial, path)) {
        QFile::remove(partial);
        // Another test process that made the same clip at the same time renamed it first.
        return QFileInfo(path).size() > 0 ? path : QString();
    }
    return path;
}

QImage displayedFrame(const QString& file, int index) {
    const auto result =
        ChildProcess::run(ffmpegPath(), {"-v", "error", "-i", file, "-vf", QStringLiteral("select=eq(n\\,%1)").arg(index),
                                         "-frames:v", "1", "-f", "image2pipe", "-c:v", "png", "-"},
                          std::chrono::minutes(1));
    return QImage::fromData(result.standardOutput, "PNG");
}

QString markedCorner(const QImage& image) {
    if (image.isNull()) return QStringLiteral("none");
    // Positions are fractions of the displayed size, so the probes also fit a picture turned on
    // its side. At 320x240, 0.03 lands on pixel (9, 7), inside the 40x30 box.
    const auto redAt = [&](double fx, double fy) {
        const QColor c = image.pixelColor(static_cast<int>(fx * image.width()), static_cast<int>(fy * image.height()));
        return c.red() > 180 && c.green() < 80 && c.blue() < 80;
    };
    // The box covers an eighth of each side of the stored picture: probe well inside it.
    if (redAt(0.03, 0.03)) return QStringLiteral("top-left");
    if (redAt(0.97, 0.03)) return QStringLiteral("top-right");
    if (redAt(0.03, 0.97)) return QStringLiteral("bottom-left");
    if (redAt(0.97, 0.97)) return QStringLiteral("bottom-right");
    return QStringLiteral("none");
}

StreamFacts streamFacts(const QString& file) {
    StreamFacts facts;
    const auto result = ChildProcess::run(
        ffprobePath(), {"-v", "error", "-count_packets", "-of", "json", "-show_streams", "-show_format", file},
        std::chrono::minutes(1));
    const QJsonObject root = QJsonDocument::fromJson(result.standardOutput).object();
    bool videoSeen = false;
    bool audioSeen = false;
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        // The flags let the first stream of each type win; a later one would otherwise overwrite
        // its facts.
        if (type == QLatin1String("video") && !videoSeen) {
            videoSeen = true;
            facts.videoCodec = stream.value(QStringLiteral("codec_name")).toString();
            facts.videoTag = stream.value(QStringLiteral("codec_tag_string")).toString();
            facts.width = stream.value(QStringLiteral("width")).toInt();
            facts.height = stream.value(QStringLiteral("height")).toInt();
            facts.frameCount = stream.value(QStringLiteral("nb_read_packets")).toString().toInt();
        } else if (type == QLatin1String("audio") && !audioSeen) {
            audioSeen = true;
            facts.audioCodec = stream.value(QStringLiteral("codec_name")).toString();
            facts.audioChannels = stream.value(QStringLiteral("channels")).toInt();
            // ffprobe gives bit rates, packet counts and durations as strings but sizes and
            // channel counts as numbers, hence the different conversions. A missing value becomes
            // 0.
            facts.audioBitRate = stream.value(QStringLiteral("bit_rate")).toString().toLongLong();
        }
    }
    facts.duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    return facts;
}

void runOffGuiThread(const std::function<void(const std::function<void(double)>& progress)>& work,
                     ProgressRecord& record) {
    std::atomic<bool> done{false};
    // Needs no lock of its own: the worker writes it, and it is read only after join().
    std::exception_ptr failure;
    const std::function<void(double)> progress = [&record](double value) {
        // Once a value arrives on another thread this stays false, whatever follows.
        record.allOnGuiThread = record.allOnGuiThread && MainThread::isMainThread();
        record.values.push_back(value);
    };
    std::thread worker([&] {
        // An exception that leaves a thread's function ends the whole process, so it is caught
        // here and carried over to the caller.
        try {
            work(progress);
        } catch (...) {
            failure = std::current_exception();
        }
        // Set after success and failure alike; otherwise the wait below would go on until its time
        // limit when `work` throws.
        done = true;
    });
    processEventsUntil([&] { return done.load(); }, std::chrono::minutes(5));
    // The worker uses this function's locals by reference, so it must have ended before the
    // function is left.
    worker.join();
    processPostedEvents();  // values posted right before the end
    // Thrown last, so that `record` already holds the delivered values when the caller sees the
    // error.
    if (failure) std::rethrow_exception(failure);
}

std::function<void(const QString&)> CallbackRecorder::stageHandler() {
    // The handler keeps a pointer to the recorder, which must outlive every copy of it.
    return [this](const QString& stage) {
        std::lock_guard lock(mutex_);
        stages_ << stage;
    };
}

std::function<void(double)> CallbackRecorder::progressHandler() {
    return [this](double value) {
        std::lock_guard lock(mutex_);
        progress_.push_back(value);
    };
}

QStringList CallbackRecorder::stages() const {
    // Copies the list while holding the lock, so the caller gets a snapshot that later callbacks
    // do not change.
    std::lock_guard lock(mutex_);
    return stages_;
}

std::vector<double> CallbackRecorder::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

}  // namespace kivo::test
