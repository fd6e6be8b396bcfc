// test-label: media
// The grouped chunk route on real clips: groups and chunk files, the stitched HEVC output at the
// canvas size and frame rate, each clip upright and turned as its thumbnail shows, the fast path,
// the software retry, the final concat's compatibility encode, progress bounds and cleanup.

#include "Engines/Join/VideoJoinerGrouped.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/MediaFixtures.h"
#include "support/ProcessTraces.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>

using namespace kivo;
using namespace kivo::VideoJoiner;
using namespace kivo::test;

namespace {

VideoItem clipAt(const QString& path, VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0, rotation,
                     std::nullopt, 2.0);
}

// Everything the route tells its caller, in arrival order; and whether it ever called while
// another of its calls was still running (a caller's callbacks need not be thread-safe).
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<QString, double>> events;  // ("stage", 0) or ("", progress)
    QStringList logLines;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    void record(const QString& line, double value) {
        if (running.fetch_add(1) > 0) overlapped = true;
        {
            std::lock_guard lock(mutex);
            events.emplace_back(line, value);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a window for an overlapping call
        running.fetch_sub(1);
    }
    StageCallback stage() {
        return [this](const QString& line) { record(line, 0); };
    }
    ProgressCallback progress() {
        return [this](double value) { record(QString(), value); };
    }
    QStringList stages() {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const auto& [line, value] : events) {
            if (!line.isEmpty()) out << line;
        }
        return out;
    }
};

// A wrapper around the real ffmpeg that keeps a copy of every chunk it writes and, when the
// command line holds `failWhen`, fails instead of running.
QString wrapperFolder(const QString& keepFolder, const QStringList& failWhen = {}) {
    QString body = QStringLiteral("KEEP='%1'\nREAL='%2'\n").arg(keepFolder, ffmpegPath());
    for (const QString& pattern : failWhen) {
        body += QStringLiteral("case \" $* \" in *' %1 '*) echo \"$*\" >> \"$KEEP/refused.txt\"; exit 1;; esac\n")
                    .arg(pattern);
    }
    body += QStringLiteral(
        "\"$REAL\" \"$@\"\nstatus=$?\nout=\"${@: -1}\"\n"
        "case \"$out\" in */chunk-*.mp4) [ $status -eq 0 ] && cp \"$out\" \"$KEEP/\";; esac\n"
        "echo \"$*\" >> \"$KEEP/runs.txt\"\nexit $status\n");
    const QString folder = makeFakeToolFolder(QStringLiteral("ffmpeg"), body);
    addFakeTool(folder, QStringLiteral("ffprobe"), QStringLiteral("exec '%1' \"$@\"").arg(ffprobePath()));
    return folder;
}

struct StreamFacts {
    QString codec, tag;
    int width = 0, height = 0;
    QString frameRate;
    double averageFrameRate = 0;
    int frames = 0;
    double duration = 0;
    bool hasAudio = false;
};

StreamFacts probe(const QString& file) {
    StreamFacts facts;
    const QJsonObject root = QJsonDocument::fromJson(ffprobeJson(file)).object();
    for (const QJsonValue& value : root.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        if (type == QLatin1String("audio")) facts.hasAudio = true;
        if (type != QLatin1String("video") || !facts.codec.isEmpty()) continue;
        facts.codec = stream.value(QStringLiteral("codec_name")).toString();
        facts.tag = stream.value(QStringLiteral("codec_tag_string")).toString();
        facts.width = stream.value(QStringLiteral("width")).toInt();
        facts.height = stream.value(QStringLiteral("height")).toInt();
        facts.frameRate = stream.value(QStringLiteral("r_frame_rate")).toString();
        const QStringList average = stream.value(QStringLiteral("avg_frame_rate")).toString().split(QLatin1Char('/'));
        if (average.size() == 2 && average[1].toDouble() > 0) facts.averageFrameRate = average[0].toDouble() / average[1].toDouble();
        facts.frames = stream.value(QStringLiteral("nb_frames")).toString().toInt();
    }
    facts.duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    return facts;
}

// One decoded frame at `seconds` as packed RGB.
struct Picture {
    int width = 0, height = 0;
    QByteArray rgb;
    bool isRed(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.constData()) + (y * width + x) * 3;
        return p[0] > 170 && p[1] < 90 && p[2] < 90;
    }
};

Picture frameAt(const QString& file, double seconds, int width, int height) {
    const auto result =
        ChildProcess::run(ffmpegPath(), {"-hide_banner", "-loglevel", "error", "-ss", QString::number(seconds), "-i", file,
                                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                          std::chrono::minutes(1));
    return {width, height, result.standardOutput};
}

// The output of a command-line tool (the real ffmpeg/ffprobe), standard output only.
QByteArray toolOutput(const QString& program, const QStringList& arguments) {
    return ChildProcess::run(program, arguments, std::chrono::minutes(1)).standardOutput;
}

// Presentation times (seconds) of the packets of one stream ("v:0", "a:0"), in presentation order.
std::vector<double> packetTimes(const QString& file, const QString& stream) {
    const QByteArray text = toolOutput(ffprobePath(), {"-v", "error", "-select_streams", stream, "-show_entries",
                                                       "packet=pts_time", "-of", "csv=p=0", file});
    std::vector<double> times;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.trimmed().isEmpty()) times.push_back(line.trimmed().toDouble());
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Start and end (seconds) of one stream as the container states them.
std::pair<double, double> streamSpan(const QString& file, const QString& stream) {
    const QList<QByteArray> fields = toolOutput(ffprobePath(), {"-v", "error", "-select_streams", stream,
                                                                "-show_entries", "stream=start_time,duration", "-of",
                                                                "csv=p=0", file})
                                         .trimmed()
                                         .split(',');
    if (fields.size() < 2) return {0, 0};
    return {fields[0].toDouble(), fields[0].toDouble() + fields[1].toDouble()};
}

// A clip that flashes white for one frame and beeps (1 kHz, 40 ms) at the same moment, 0.6 s
// in, on a black picture and silence otherwise.
QString flashAndBeepClip(const QString& folder, const QString& name, int width, int height, int rate) {
    const QString path = QDir(folder).filePath(name);
    const QString video = QStringLiteral("color=c=black:s=%1x%2:r=%3:d=2,drawbox=x=0:y=0:w=iw:h=ih:color=white:"
                                         "t=fill:enable='between(t,0.59,0.61)'")
                              .arg(width)
                              .arg(height)
                              .arg(rate);
    const QString audio = QStringLiteral("sine=f=1000:r=48000:d=2:samples_per_frame=480,"
                                         "volume=volume=0:enable='not(between(t,0.6,0.64))':eval=frame");
    const auto result =
        ChildProcess::run(ffmpegPath(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi",
                                         "-i", audio, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                         "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest", path},
                          std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

// Where the beeps start in the decoded audio (seconds from the first video frame).
std::vector<double> beeps(const QString& file) {
    const QByteArray pcm = toolOutput(ffmpegPath(), {"-v", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
                                                     "48000", "-f", "s16le", "-"});
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    // Seconds from the video's first frame: the decoded audio starts at the audio's start.
    const double offset = streamSpan(file, QStringLiteral("a:0")).first - streamSpan(file, QStringLiteral("v:0")).first;
    std::vector<double> onsets;
    qsizetype lastLoud = -48000;
    for (qsizetype i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) < 1000) continue;
        if (i - lastLoud > 4800) onsets.push_back(offset + double(i) / 48000);
        lastLoud = i;
    }
    return onsets;
}

// Where the white flashes are (seconds from the first video frame; a pillarboxed flash counts).
std::vector<double> flashes(const QString& file) {
    const QByteArray gray = toolOutput(ffmpegPath(), {"-v", "error", "-i", file, "-map", "0:v:0", "-vf",
                                                      "scale=32:18,format=gray", "-f", "rawvideo", "-"});
    const std::vector<double> times = packetTimes(file, QStringLiteral("v:0"));
    const double start = streamSpan(file, QStringLiteral("v:0")).first;
    std::vector<double> found;
    bool previous = false;
    for (qsizetype frame = 0; (frame + 1) * 576 <= gray.size() && frame < qsizetype(times.size()); ++frame) {
        long sum = 0;
        for (int i = 0; i < 576; ++i) sum += static_cast<unsigned char>(gray[frame * 576 + i]);
        const bool bright = sum / 576 > 40;
        if (bright && !previous) found.push_back(times[std::size_t(frame)] - start);
        previous = bright;
    }
    return found;
}

// A wrapper around the real ffmpeg that notes every start ("<pid> <arguments>" in started.txt),
// fails a run whose arguments contain `failWhen`, and holds every normalize run: it encodes at
// the input's own pace (-re) and, done, waits on a pipe nobody writes to. A normalize run that
// did not fail therefore lasts until it is stopped, however slow the machine.
QString pacedWrapperFolder(const QString& keepFolder, const QString& failWhen) {
    const QString hold = QDir(keepFolder).filePath(QStringLiteral("hold"));
    if (::mkfifo(QFile::encodeName(hold).constData(), 0600) != 0) ADD_FAILURE() << "cannot make " << hold.toStdString();
    const QString body = QStringLiteral(
                             "KEEP='%1'\nREAL='%2'\n"
                             "echo \"$$ $*\" >> \"$KEEP/started.txt\"\n"
                             "case \"$*\" in *'%3'*) exit 1;; esac\n"
                             "case \" $* \" in *' -vf '*) \"$REAL\" -re \"$@\" || exit $?; read -r _ < \"$KEEP/hold\"; exit 1;; esac\n"
                             "exec \"$REAL\" \"$@\"\n")
                             .arg(keepFolder, ffmpegPath(), failWhen);
    const QString folder = makeFakeToolFolder(QStringLiteral("ffmpeg"), body);
    addFakeTool(folder, QStringLiteral("ffprobe"), QStringLiteral("exec '%1' \"$@\"").arg(ffprobePath()));
    return folder;
}

// The runs the paced wrapper started: process id and arguments.
std::vector<std::pair<pid_t, QString>> startedRuns(const QString& keepFolder) {
    QFile file(QDir(keepFolder).filePath(QStringLiteral("started.txt")));
    std::vector<std::pair<pid_t, QString>> runs;
    if (!file.open(QIODevice::ReadOnly)) return runs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0) runs.emplace_back(pid_t(line.left(space).toInt()), QString::fromUtf8(line.mid(space + 1)));
    }
    return runs;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

QStringList leftoverFolders() {
    QStringList all;
    for (const char* prefix : {"kivo-join-grouped-", "kivo-join-ffmpeg-", "kivo-join-concat-"}) {
        all << entriesWithPrefix(QDir::tempPath(), QString::fromLatin1(prefix));
    }
    return all;
}

class GroupedChunkRoute : public ::testing::Test {
protected:
    void SetUp() override {
        keep = makeTempFolder(QStringLiteral("chunks"));
        output = QDir(makeTempFolder(QStringLiteral("out"))).filePath(QStringLiteral("Joined.mp4"));
        SystemLog::setCaptureForTesting([this](const QString& line) {
            std::lock_guard lock(recorder.mutex);
            recorder.logLines << line;
        });
    }
    void TearDown() override {
        setChunkEncodeConcurrencyForTesting(0);
        SystemLog::setCaptureForTesting({});
        tools.reset();
        EXPECT_EQ(leftoverFolders(), QStringList());
    }

    void useWrapper(const QStringList& failWhen = {}) {
        tools.emplace(QStringList{wrapperFolder(keep, failWhen)});
    }

    QString join(const std::vector<VideoItem>& clips) {
        const std::vector<JoinAssetProfile> profiles = loadAssetProfiles(clips);
        const LayoutSummary summary = layoutSummary(profiles);
        const std::int64_t rate = selectedFrameRateProfile(profiles).selectedRate;
        return groupedChunkJoin(clips, profiles, output, summary, rate, recorder.stage(), recorder.progress());
    }

    QStringList keptChunks() const {
        return QDir(keep).entryList({QStringLiteral("chunk-*.mp4")}, QDir::Files, QDir::Name);
    }

    Recorder recorder;
    std::optional<ToolLookup::ScopedSearchFoldersForTesting> tools;
    QString keep;
    QString output;
};

}  // namespace

// A (landscape 25), B (portrait 30), C (landscape turned right), D (landscape 25): four groups,
// four normalized chunks, one HEVC file on the landscape canvas at 25 fps.
TEST_F(GroupedChunkRoute, MixedClipsBecomeNormalizedChunksStitchedOnTheCanvas) {
    useWrapper();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)), clipAt(fixture(Fixture::portrait30)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right),
                                          clipAt(fixture(Fixture::landscape25))};
    ASSERT_EQ(join(clips), output);

    const QStringList stages = recorder.stages();
    for (const char* line :
         {"Chunk 1/4: canvas/fps normalize encode @ 25fps", "Chunk 2/4: canvas/fps normalize encode @ 25fps",
          "Chunk 3/4: rotate-only encode @ 25fps", "Chunk 4/4: canvas/fps normalize encode @ 25fps",
          "Hardware normalize (VideoToolbox): Horizontal -> Horizontal",
          "Hardware normalize (VideoToolbox): Vertical -> Horizontal",
          "Hardware normalize (VideoToolbox): Horizontal -> Horizontal with rotate", "Final concat: stitching 4 chunks",
          "Final concat: stream copy 4 normalized chunks"}) {
        EXPECT_TRUE(stages.contains(QString::fromUtf8(line))) << line << "\n" << stages.join('\n').toStdString();
    }
    EXPECT_FALSE(stages.join('\n').contains(QStringLiteral("fallback"))) << stages.join('\n').toStdString();

    EXPECT_EQ(keptChunks(), QStringList({"chunk-000.mp4", "chunk-001.mp4", "chunk-002.mp4", "chunk-003.mp4"}));
    for (const QString& name : keptChunks()) {
        const StreamFacts chunk = probe(QDir(keep).filePath(name));
        EXPECT_EQ(chunk.codec, "hevc") << name.toStdString();
        EXPECT_EQ(chunk.tag, "hvc1") << name.toStdString();
        EXPECT_EQ(chunk.width, 640) << name.toStdString();
        EXPECT_EQ(chunk.height, 360) << name.toStdString();
        EXPECT_EQ(chunk.frameRate, "25/1") << name.toStdString();
    }

    const StreamFacts out = probe(output);
    EXPECT_EQ(out.codec, "hevc");
    EXPECT_EQ(out.tag, "hvc1");
    EXPECT_EQ(out.width, 640);
    EXPECT_EQ(out.height, 360);
    // Every chunk is 25/1 (above); stitched, the frames keep that rate: 4 x 2 s at 25 fps.
    EXPECT_NEAR(out.frames, 200, 1);
    EXPECT_EQ(out.frameRate, "25/1");
    EXPECT_NEAR(out.averageFrameRate, 25.0, 0.01);
    EXPECT_TRUE(out.hasAudio);
    EXPECT_NEAR(out.duration, 8.0, 0.25);

    // The marked (red) corner of each clip as its thumbnail shows it. The portrait clip and the
    // clip turned right are fitted into a 202-pixel-wide column in the middle of the canvas.
    const Picture a = frameAt(output, 1.0, 640, 360);
    EXPECT_TRUE(a.isRed(20, 10));
    EXPECT_FALSE(a.isRed(620, 10));
    const Picture b = frameAt(output, 3.0, 640, 360);
    EXPECT_TRUE(b.isRed(226, 10));   // top-left of the portrait picture
    EXPECT_FALSE(b.isRed(20, 10));   // padding
    EXPECT_FALSE(b.isRed(414, 10));
    const Picture c = frameAt(output, 5.0, 640, 360);
    EXPECT_TRUE(c.isRed(414, 10));   // turned clockwise: the top-left corner is now top-right
    EXPECT_FALSE(c.isRed(226, 10));
    EXPECT_FALSE(c.isRed(226, 350));
    const Picture d = frameAt(output, 7.0, 640, 360);
    EXPECT_TRUE(d.isRed(20, 10));

    // Progress: never above 0.96 before the stitching line, never back from one group to the
    // next (within a run, the tool's two progress sources may differ slightly), then within
    // 0.96 ... 0.99.
    bool stitching = false;
    double previousGroupsMax = 0;
    double currentGroupMax = 0;
    std::lock_guard lock(recorder.mutex);
    for (const auto& [line, value] : recorder.events) {
        if (line.startsWith(QStringLiteral("Final concat: stitching"))) stitching = true;
        if (line.startsWith(QStringLiteral("Chunk "))) {
            previousGroupsMax = std::max(previousGroupsMax, currentGroupMax);
            currentGroupMax = 0;
        }
        if (!line.isEmpty()) continue;
        if (!stitching) {
            EXPECT_LE(value, 0.96);
            EXPECT_GE(value, previousGroupsMax - 1e-9);
            currentGroupMax = std::max(currentGroupMax, value);
        } else {
            EXPECT_GE(value, 0.96);
            EXPECT_LE(value, 0.99);
        }
    }
    EXPECT_TRUE(stitching);
}

// Three chunks stitched: the video keeps one frame duration across the stitches (a chunk's audio
// running a fraction of a frame past its video must not push the next chunk later), every frame
// of every chunk is there, and the audio runs alongside without drifting: each clip's beep stays
// as far from its flash as in the first clip.
TEST_F(GroupedChunkRoute, StitchedChunksKeepOneFrameDurationAndTheAudioInStep) {
    useWrapper();
    const QString folder = makeTempFolder(QStringLiteral("sync"));
    const std::vector<VideoItem> clips = {
        clipAt(flashAndBeepClip(folder, QStringLiteral("a.mp4"), 640, 360, 25)),
        clipAt(flashAndBeepClip(folder, QStringLiteral("b.mp4"), 360, 640, 25)),
        clipAt(flashAndBeepClip(folder, QStringLiteral("c.mp4"), 640, 360, 25), VideoItem::Rotation::right)};
    ASSERT_EQ(join(clips), output);
    ASSERT_EQ(keptChunks().size(), 3);

    int chunkFrames = 0;
    for (const QString& name : keptChunks()) chunkFrames += probe(QDir(keep).filePath(name)).frames;
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.frames, chunkFrames);
    EXPECT_EQ(out.frameRate, "25/1");
    EXPECT_DOUBLE_EQ(out.averageFrameRate, 25.0);

    const std::vector<double> video = packetTimes(output, QStringLiteral("v:0"));
    ASSERT_EQ(int(video.size()), chunkFrames);
    for (std::size_t i = 1; i < video.size(); ++i) {
        EXPECT_NEAR(video[i] - video[i - 1], 0.04, 1e-6) << "between frames " << i - 1 << " and " << i;
    }

    // The audio lasts as long as the video, give or take the encoder's one priming frame, and
    // ends with it.
    const double aacFrame = 1024.0 / 48000;
    const auto [videoStart, videoEnd] = streamSpan(output, QStringLiteral("v:0"));
    const auto [audioStart, audioEnd] = streamSpan(output, QStringLiteral("a:0"));
    EXPECT_NEAR(audioEnd - audioStart, videoEnd - videoStart, aacFrame + 1e-6);
    EXPECT_NEAR(audioEnd, videoEnd, aacFrame);
    const std::vector<double> onsets = beeps(output);

    const std::vector<double> flashTimes = flashes(output);
    ASSERT_EQ(flashTimes.size(), 3u);
    ASSERT_EQ(onsets.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Each clip's picture starts exactly 2 s (50 frames) after the previous one's.
        EXPECT_NEAR(flashTimes[k] - flashTimes[0], 2.0 * double(k), 1e-6) << "clip " << k;
        // The beep is heard where the flash is seen (within lip-sync tolerance), and no later
        // or earlier relative to it than in the first clip.
        EXPECT_NEAR(onsets[k] - flashTimes[k], 0, 0.045) << "clip " << k;
        EXPECT_NEAR(onsets[k] - flashTimes[k], onsets[0] - flashTimes[0], 0.005) << "clip " << k;
    }
}

// The source's own rotation (display matrix) comes first, the user's turn after it; a clip
// turned by metadata and an upright clip of the same displayed size are never read as one run.
TEST_F(GroupedChunkRoute, MetadataRotationIsHonouredAndTurnsFollowTheThumbnails) {
    useWrapper();
    ClipSpec portrait25;
    portrait25.width = 360;
    portrait25.height = 640;
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::rotated90)), clipAt(clip(portrait25)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left)};
    ASSERT_EQ(join(clips), output);
    EXPECT_EQ(keptChunks().size(), 3);

    const StreamFacts out = probe(output);
    EXPECT_EQ(out.width, 360);
    EXPECT_EQ(out.height, 640);
    EXPECT_NEAR(out.frames, 150, 1);

    // The display matrix turns this one 90° counter-clockwise: its marked corner shows bottom-left.
    const Picture turnedByMetadata = frameAt(output, 1.0, 360, 640);
    EXPECT_TRUE(turnedByMetadata.isRed(10, 630));
    EXPECT_FALSE(turnedByMetadata.isRed(10, 10));
    EXPECT_FALSE(turnedByMetadata.isRed(350, 10));
    const Picture upright = frameAt(output, 3.0, 360, 640);
    EXPECT_TRUE(upright.isRed(10, 10));
    EXPECT_FALSE(upright.isRed(350, 10));
    const Picture turnedLeft = frameAt(output, 5.0, 360, 640);  // counter-clockwise: top-left goes bottom-left
    EXPECT_TRUE(turnedLeft.isRed(10, 630));
    EXPECT_FALSE(turnedLeft.isRed(10, 10));
    EXPECT_FALSE(turnedLeft.isRed(350, 630));
}

// Clips whose audio differs (none, mono 44.1 kHz, stereo 48 kHz): every chunk carries the same
// audio format, so the stitched file keeps one audio track over its whole length.
TEST_F(GroupedChunkRoute, ClipsWithDifferentAudioKeepOneAudioTrackThroughout) {
    useWrapper();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::noAudio)), clipAt(fixture(Fixture::monoAudio44100)),
                                          clipAt(fixture(Fixture::landscape25))};
    ASSERT_EQ(join(clips), output);
    EXPECT_EQ(keptChunks().size(), 3);
    for (const QString& name : keptChunks()) EXPECT_TRUE(probe(QDir(keep).filePath(name)).hasAudio) << name.toStdString();

    const QStringList audio = QString::fromUtf8(toolOutput(ffprobePath(), {"-v", "error", "-select_streams", "a:0",
                                                                          "-show_entries",
                                                                          "stream=sample_rate,channels,duration",
                                                                          "-of", "csv=p=0", output}))
                                  .trimmed()
                                  .split(QLatin1Char(','));
    ASSERT_EQ(audio.size(), 3) << audio.join(',').toStdString();
    EXPECT_EQ(audio[0], "48000");
    EXPECT_EQ(audio[1], "2");
    EXPECT_NEAR(audio[2].toDouble(), 6.0, 0.2);
    EXPECT_NEAR(probe(output).duration, 6.0, 0.25);
}

TEST_F(GroupedChunkRoute, ALoneCompatibleGroupIsStreamCopied) {
    useWrapper();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)), clipAt(fixture(Fixture::landscape25))};
    ASSERT_EQ(join(clips), output);
    const QStringList stages = recorder.stages();
    EXPECT_TRUE(stages.contains(QStringLiteral("Chunk 1/1: fast-path concat"))) << stages.join('\n').toStdString();
    EXPECT_FALSE(stages.join('\n').contains(QStringLiteral("normalize encode"))) << stages.join('\n').toStdString();
    EXPECT_TRUE(stages.contains(QStringLiteral("Final concat: stitching 1 chunks")));
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.codec, "h264");
    EXPECT_NEAR(out.duration, 4.0, 0.2);
}

// The lone group's stream copy fails: logged, and the same group is normalized instead.
TEST_F(GroupedChunkRoute, AFailedFastPathFallsToTheNormalizeEncode) {
    useWrapper({QStringLiteral("-c copy")});
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25))};
    ASSERT_EQ(join(clips), output);
    const QStringList stages = recorder.stages();
    EXPECT_TRUE(stages.contains(QStringLiteral("Chunk 1/1: fast-path concat")));
    EXPECT_TRUE(stages.contains(QStringLiteral("Chunk 1/1: canvas/fps normalize encode @ 25fps")));
    bool logged = false;
    for (const QString& line : recorder.logLines) logged |= line.startsWith(QStringLiteral("Join chunk fast copy failed: "));
    EXPECT_TRUE(logged);
    EXPECT_EQ(keptChunks(), QStringList({"chunk-000.mp4"}));
    EXPECT_EQ(probe(output).codec, "hevc");
}

// The first run fails: one log line, the software retry writes the chunk, and the group's
// progress starts over at the group's base.
TEST_F(GroupedChunkRoute, AFailedFirstRunIsRetriedInSoftwareOnce) {
    useWrapper({QStringLiteral("-b:v")});
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right)};
    ASSERT_EQ(join(clips), output);

    QStringList failures;
    for (const QString& line : recorder.logLines) {
        if (line.startsWith(QStringLiteral("FFmpeg hardware normalize failed: "))) failures << line;
    }
    EXPECT_EQ(failures.size(), 1) << recorder.logLines.join('\n').toStdString();
    const QStringList stages = recorder.stages();
    EXPECT_EQ(stages.count(QStringLiteral("FFmpeg normalize fallback: software")), 1);
    EXPECT_TRUE(stages.contains(QStringLiteral("Chunk 1/1: rotate-only encode @ 25fps")));

    QFile runs(QDir(keep).filePath(QStringLiteral("runs.txt")));
    ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(runs.readAll());
    EXPECT_TRUE(log.contains(QStringLiteral("-crf 22"))) << log.toStdString();

    // The canvas follows the clips as stored (landscape); the turned picture is fitted into it.
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.codec, "hevc");
    EXPECT_EQ(out.width, 640);
    EXPECT_EQ(out.height, 360);
}

// The stream copy of the chunks fails: the compatibility encode joins them instead.
TEST_F(GroupedChunkRoute, AFailedFinalStreamCopyFallsToTheCompatibilityEncode) {
    useWrapper({QStringLiteral("-c:v copy")});  // the stitching run of several chunks
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right)};
    ASSERT_EQ(join(clips), output);
    EXPECT_TRUE(recorder.stages().contains(QStringLiteral("Final concat: compatibility encode fallback")));
    bool logged = false;
    for (const QString& line : recorder.logLines) logged |= line.startsWith(QStringLiteral("Join final stream copy failed: "));
    EXPECT_TRUE(logged);
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.codec, "hevc");
    EXPECT_EQ(out.tag, "hvc1");
    EXPECT_NEAR(out.duration, 4.0, 0.25);
}

// Neither the stream copy nor the compatibility encode can stitch the chunks: the composition
// export renders the whole join, which is then finalized.
TEST_F(GroupedChunkRoute, AFailedFinalConcatFallsToTheCompositionExport) {
    useWrapper({QStringLiteral("-c:v copy"), QStringLiteral("-filter_complex")});
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right)};
    ASSERT_EQ(join(clips), output);
    bool logged = false;
    for (const QString& line : recorder.logLines) logged |= line.startsWith(QStringLiteral("Join final concat failed: "));
    EXPECT_TRUE(logged) << recorder.logLines.join('\n').toStdString();
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.width, 640);
    EXPECT_EQ(out.height, 360);
    EXPECT_NEAR(out.duration, 4.0, 0.25);
    // The clip turned right shows its marked corner top-right on this route too.
    const Picture turned = frameAt(output, 3.0, 640, 360);
    EXPECT_TRUE(turned.isRed(414, 10));
    EXPECT_FALSE(turned.isRed(226, 10));
}

// Both runs of a group fail: the route gives up with that error and leaves no folder behind.
TEST_F(GroupedChunkRoute, AGroupThatCannotBeEncodedEndsTheRoute) {
    useWrapper({QStringLiteral("-vf")});
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left)};
    EXPECT_THROW(join(clips), VideoJoinerError);
    EXPECT_FALSE(recorder.stages().join('\n').contains(QStringLiteral("Final concat")));
}

TEST_F(GroupedChunkRoute, CancellingStopsTheRunAndLeavesNothingBehind) {
    useWrapper();
    auto token = std::make_shared<JoinCancellationToken>();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left),
                                          clipAt(fixture(Fixture::portrait30))};
    auto handle = Task::run([&] {
        TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
        return join(clips);
    });
    // Cancel once the first encode has started.
    processEventsUntil([&] { return recorder.stages().join('\n').contains(QStringLiteral("Hardware normalize")); });
    token->cancel();
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_FALSE(QFile::exists(output));
}

// Values the progress callback received, in order.
std::vector<double> progressValues(Recorder& recorder) {
    std::lock_guard lock(recorder.mutex);
    std::vector<double> values;
    for (const auto& [line, value] : recorder.events) {
        if (line.isEmpty()) values.push_back(value);
    }
    return values;
}

// Three chunks encoded side by side, then the join cancelled: every running encode stops at
// once, the fourth never starts, and no output, chunk or folder is left.
TEST_F(GroupedChunkRoute, CancellingConcurrentEncodesStopsEveryOneOfThem) {
    setChunkEncodeConcurrencyForTesting(3);
    tools.emplace(QStringList{pacedWrapperFolder(keep, QStringLiteral("no such argument"))});
    auto token = std::make_shared<JoinCancellationToken>();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)), clipAt(fixture(Fixture::portrait30)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left)};
    const ProcessTraces before = ProcessTraces::now();
    auto handle = Task::run([&] {
        TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
        return join(clips);
    });
    // The held runs end only when stopped, so no slot frees for the fourth chunk.
    ASSERT_TRUE(processEventsUntil([&] { return startedRuns(keep).size() >= 3; }));
    const auto running = startedRuns(keep);
    ASSERT_EQ(running.size(), 3u);
    for (const auto& [pid, arguments] : running) EXPECT_FALSE(processGone(pid)) << arguments.toStdString();

    token->cancel();
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_EQ(ChildProcess::liveCount(), 0);
    EXPECT_EQ(startedRuns(keep).size(), 3u);
    for (const auto& [pid, arguments] : running) EXPECT_TRUE(processGone(pid)) << arguments.toStdString();
    EXPECT_FALSE(QFile::exists(output));
    const ProcessTraces after = ProcessTraces::settledTo(before);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_EQ(after.tasks, before.tasks);
    EXPECT_EQ(after.tempFolders, before.tempFolders);

    const QStringList stages = recorder.stages();
    EXPECT_EQ(stages.filter(QStringLiteral("Chunk ")).size(), 3) << stages.join('\n').toStdString();
    EXPECT_FALSE(stages.join('\n').contains(QStringLiteral("Final concat"))) << stages.join('\n').toStdString();
    EXPECT_FALSE(stages.join('\n').contains(QStringLiteral("fallback"))) << stages.join('\n').toStdString();
    const std::vector<double> values = progressValues(recorder);
    QStringList shown;
    for (double value : values) shown << QString::number(value);
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]) << shown.join(' ').toStdString();
    for (double value : values) EXPECT_LE(value, 0.96);
}

// One of two chunks encoded side by side cannot be made by either run: the other encode is
// stopped at once, the third chunk never starts, and the route fails with that chunk's error.
TEST_F(GroupedChunkRoute, AChunkThatFailsStopsTheOthers) {
    setChunkEncodeConcurrencyForTesting(2);
    tools.emplace(QStringList{pacedWrapperFolder(keep, QStringLiteral("transpose=cclock"))});
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::portrait30)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left),
                                          clipAt(fixture(Fixture::landscape25))};
    auto handle = Task::run([&] { return join(clips); });
    EXPECT_THROW(handle.result(), VideoJoinerError);
    EXPECT_EQ(ChildProcess::liveCount(), 0);

    // The turned clip's two runs and (unless the failure came first) the portrait clip's run,
    // stopped; nothing for the last clip.
    const auto runs = startedRuns(keep);
    EXPECT_LE(runs.size(), 3u);
    int turned = 0;
    for (const auto& [pid, arguments] : runs) {
        EXPECT_TRUE(processGone(pid)) << arguments.toStdString();
        turned += arguments.contains(QStringLiteral("transpose=cclock")) ? 1 : 0;
    }
    EXPECT_EQ(turned, 2);
    EXPECT_EQ(recorder.stages().filter(QStringLiteral("Chunk 3/3")).size(), 0);
    QStringList failures;
    for (const QString& line : recorder.logLines) {
        if (line.startsWith(QStringLiteral("FFmpeg hardware normalize failed: "))) failures << line;
    }
    EXPECT_EQ(failures.size(), 1) << recorder.logLines.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(output));
}

// Four chunks made two at a time: the result is the same join as one at a time, and until the
// stitching starts the bar only moves forward and stays within 0.96.
TEST_F(GroupedChunkRoute, ChunksMadeSideBySideJoinInOrder) {
    setChunkEncodeConcurrencyForTesting(2);
    useWrapper();
    const std::vector<VideoItem> clips = {clipAt(fixture(Fixture::landscape25)), clipAt(fixture(Fixture::portrait30)),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::right),
                                          clipAt(fixture(Fixture::landscape25), VideoItem::Rotation::left)};
    ASSERT_EQ(join(clips), output);
    const QStringList stages = recorder.stages();
    for (const char* line : {"Chunk 1/4: canvas/fps normalize encode @ 25fps", "Chunk 2/4: canvas/fps normalize encode @ 25fps",
                             "Chunk 3/4: rotate-only encode @ 25fps", "Chunk 4/4: rotate-only encode @ 25fps"}) {
        EXPECT_EQ(stages.count(QString::fromUtf8(line)), 1) << line << "\n" << stages.join('\n').toStdString();
    }
    EXPECT_EQ(keptChunks(), QStringList({"chunk-000.mp4", "chunk-001.mp4", "chunk-002.mp4", "chunk-003.mp4"}));
    EXPECT_FALSE(recorder.overlapped) << "the caller's callbacks were called from two chunks at once";

    // In join order: the marked corner of each clip where its own turn puts it.
    const StreamFacts out = probe(output);
    EXPECT_EQ(out.frames, 200);
    EXPECT_EQ(out.frameRate, "25/1");
    EXPECT_TRUE(frameAt(output, 1.0, 640, 360).isRed(20, 10));
    EXPECT_TRUE(frameAt(output, 3.0, 640, 360).isRed(226, 10));
    EXPECT_TRUE(frameAt(output, 5.0, 640, 360).isRed(414, 10));
    EXPECT_TRUE(frameAt(output, 7.0, 640, 360).isRed(226, 350));

    bool stitching = false;
    double last = 0;
    std::lock_guard lock(recorder.mutex);
    for (const auto& [line, value] : recorder.events) {
        if (line.startsWith(QStringLiteral("Final concat: stitching"))) stitching = true;
        if (!line.isEmpty() || stitching) continue;
        EXPECT_GE(value, last);
        EXPECT_LE(value, 0.96);
        last = value;
    }
    EXPECT_TRUE(stitching);
}
