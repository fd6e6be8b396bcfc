// test-label: media
// The Intro/Outro engine end to end on small generated clips with this machine's ffmpeg: route
// choice and its log lines, logo timing on every route, output policy on real files, and that no
// temporary item survives.

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/FFmpegRunner.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

using namespace kivo;
using namespace kivo::IntroOutroOverlayEngine::detail;
using kivo::test::Fixture;

namespace {

// The sinks capture this, so a Capture has to stay alive and in place for the whole process()
// call; the mutex member already makes it impossible to copy or move. Each sink takes the lock, so
// callbacks may arrive on different threads. The tests read stages and progress without the lock,
// which is fine only because they do so after process() has returned or thrown.
struct Capture {
    std::mutex mutex;
    QStringList lines;
    QStringList stages;
    std::vector<double> progress;
    IntroOutroOverlayEngine::LogUpdate log() {
        return [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    IntroOutroOverlayEngine::StageUpdate stage() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            stages << text;
        };
    }
    IntroOutroOverlayEngine::Progress onProgress() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            progress.push_back(value);
        };
    }
    RunEvents events() { return {.stage = stage(), .log = log(), .progress = onProgress()}; }
    // Returns whole lines in order of arrival. Comparing the result with a one-element list
    // therefore checks two things at once: the exact text, and that the line was logged once and
    // not repeated.
    QStringList withPrefix(const QString& prefix) {
        std::lock_guard lock(mutex);
        QStringList found;
        for (const QString& line : lines) {
            if (line.startsWith(prefix)) found << line;
        }
        return found;
    }
};

// Makes the native route fail for the scope, so the ffmpeg routes run.
class NativeRouteFails {
public:
    NativeRouteFails() {
        // The generic lambda takes whatever arguments the hook is called with and throws at once,
        // so nothing is rendered before the engine moves on to its ffmpeg routes.
        setNativeRenderForTesting([](auto&&...) { throw NativeRenderError(NativeRenderErrorCode::exportFailed); });
    }
    // The hook is global state, so it is emptied on scope exit, also when an ASSERT returns early
    // or an exception unwinds. Otherwise the forced failure would leak into the tests that expect
    // the native route.
    ~NativeRouteFails() { setNativeRenderForTesting({}); }
};

// Replaces the engine's ffmpeg call for the length of a scope. The destructor sets an empty hook
// rather than the previous one, so two of these must not be nested: the end of the inner one would
// also end the outer one.
class ScopedRunner {
public:
    explicit ScopedRunner(FFmpegRun run) { setFFmpegRunForTesting(std::move(run)); }
    ~ScopedRunner() { setFFmpegRunForTesting({}); }
};

// An empty string means success. Whatever a successful run prints is dropped, so callers only have
// to test for emptiness.
QString runFFmpeg(const QStringList& arguments) {
    const auto result = ChildProcess::run(test::ffmpegPath(), arguments, std::chrono::minutes(2));
    return result.status.success() ? QString() : QString::fromUtf8(result.standardError);
}

// A clip of my own making: gray with moving content in the top-left corner only, so a logo in
// the centre is plain to see. Generated once per test process.
QString grayClip(const QString& name, const QStringList& codecArguments, double seconds, bool audio) {
    const QString folder = test::testTempDir() + "/intro-outro-clips";
    QDir().mkpath(folder);
    const QString path = folder + "/" + name;
    // The file name is the only cache key. Two calls with the same name but other codec arguments
    // or another length would get the first clip, so every variant needs its own name.
    if (QFileInfo::exists(path)) return path;
    const QString duration = QString::number(seconds);
    // The moving pattern covers only x 0 to 95 and y 0 to 53 of the 320 x 180 picture. The box the
    // tests measure around (160, 90) thus sees plain gray 0x40, which is 64 of 255 and well under
    // their limit of 100 for "no logo".
    QStringList arguments{"-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=96x54:rate=25:duration=" + duration + ",pad=320:180:0:0:color=0x404040"};
    if (audio) arguments << "-f" << "lavfi" << "-i" << "sine=frequency=440:sample_rate=48000:duration=" + duration;
    arguments << codecArguments << "-pix_fmt" << "yuv420p";
    // The output path has to come last. With sound, -shortest ends the file with the shorter of
    // the two streams, so AAC padding does not stretch the clip.
    arguments << (audio ? QStringList{"-c:a", "aac", "-shortest"} : QStringList{"-an"}) << path;
    const QString error = runFFmpeg(arguments);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. After a failure the path is still returned, and the caller's own copy then
    // fails too.
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return path;
}

// 15 s HEVC in a .mov with AAC, key frame every second, closed GOPs (as cameras write them).
QString hevcMov15() {
    return grayClip("hevc15.mov",
                    {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=25:min-keyint=25:open-gop=0", "-tag:v",
                     "hvc1"},
                    15, true);
}

// At 25 frames per second, -g 25 puts at most one second between key frames. The 10 s length
// matters: it is under the 12 s threshold that the short source test expects in the log.
QString h264NoAudio10() { return grayClip("h264-10.mp4", {"-c:v", "libx264", "-g", "25"}, 10, false); }

// The case folder holds a copy of the source.
QString sourceCopy(const QString& source, const QString& name) {
    // Each call needs a new folder. QFile::copy refuses to replace an existing file, and the loops
    // over the routes reuse names such as turned.mp4. A folder of its own also lets
    // expectOnlyFiles compare the complete listing.
    const QString folder = test::makeTempFolder("intro-outro");
    const QString copy = folder + "/" + name;
    EXPECT_TRUE(QFile::copy(source, copy));
    return copy;
}

// Only the logo and its place are set; size, opacity, duration and output mode keep the engine's
// defaults. Tests that depend on a certain duration or mode set it themselves.
IntroOutroOverlaySettings centreLogoSettings() {
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = test::fixture(Fixture::logoPng);
    settings.position = IntroOutroLogoPosition::center;
    return settings;
}

// One frame as ffmpeg shows it (rotation applied), 8-bit gray.
struct GrayFrame {
    QByteArray bytes;
    int width = 0;
    int height = 0;
    // Pixels are stored row by row without padding. The cast matters because char may be signed: a
    // white pixel of 255 would otherwise read as -1 and pull the means down. There is no range
    // check beyond what QByteArray does itself.
    int at(int x, int y) const { return static_cast<unsigned char>(bytes[y * width + x]); }
    // Mean over the rectangle around (cx, cy) of half-size (hx, hy).
    double mean(int cx, int cy, int hx, int hy) const {
        double sum = 0;
        int count = 0;
        // Both ends are included, so half-sizes of 8 and 3 average 17 x 7 = 119 pixels. The
        // rectangle must lie wholly inside the frame, since it is not clipped here.
        for (int y = cy - hy; y <= cy + hy; ++y) {
            for (int x = cx - hx; x <= cx + hx; ++x) {
                sum += at(x, y);
                ++count;
            }
        }
        return count ? sum / count : 0;
    }
};

GrayFrame frameAt(const QString& file, const QString& selector, int width, int height) {
    const auto result = ChildProcess::run(test::ffmpegPath(),
                                          {"-v", "error", "-i", file, "-vf", selector, "-frames:v", "1", "-f",
                                           "rawvideo", "-pix_fmt", "gray", "-"},
                                          std::chrono::minutes(1));
    GrayFrame frame{result.standardOutput, width, height};
    EXPECT_EQ(frame.bytes.size(), width * height) << file.toStdString() << " " << selector.toStdString();
    // A short or failed decode has already failed the test on the line above. The black frame of
    // the right size only keeps the caller's later pixel reads within bounds, so the test reports
    // its failures instead of crashing.
    if (frame.bytes.size() != width * height) frame.bytes = QByteArray(width * height, '\0');
    return frame;
}

GrayFrame frameAtTime(const QString& file, double seconds, int width, int height) {
    // Picks the first frame at or after the given time. The backslash before the comma reaches
    // ffmpeg; without it the filter parser would take the comma as the start of the next filter.
    return frameAt(file, QStringLiteral("select=gte(t\\,%1)").arg(seconds), width, height);
}

// Every frame of a file, 8-bit gray, in one decode.
std::vector<GrayFrame> allFrames(const QString& file, int width, int height) {
    const QByteArray bytes =
        ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                          std::chrono::minutes(1))
            .standardOutput;
    std::vector<GrayFrame> frames;
    const qsizetype size = static_cast<qsizetype>(width) * height;
    // Cuts the stream into frames of width x height bytes, for example 640 x 360 = 230400. An
    // incomplete frame at the end is dropped and a failed decode gives an empty list, so callers
    // must check the count before they index.
    for (qsizetype offset = 0; offset + size <= bytes.size(); offset += size) {
        frames.push_back(GrayFrame{bytes.mid(offset, size), width, height});
    }
    return frames;
}

// Decodes the whole file and throws the pictures away. At log level error ffmpeg is silent unless
// something goes wrong, so an empty result means that the file decoded without a reported error.
QString decodeErrors(const QString& file) {
    return QString::fromUtf8(
        ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-i", file, "-f", "null", "-"}, std::chrono::minutes(2))
            .standardError);
}

IntroOutroSourceInfo factsOf(const QString& file) { return makeSourceInfo(probe(file, test::ffprobePath()), file); }

// Everything in the folder (hidden items included) and every work folder of the engine.
void expectOnlyFiles(const QString& folder, const QStringList& names) {
    // The listing is sorted by name, so the expected names must be given in that order too, as in
    // backup before clip.mp4. Hidden items count, which is how a forgotten dot file next to the
    // source would show up.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), names);
    EXPECT_TRUE(test::entriesWithPrefix(QDir::tempPath(), "kivo-intro-outro-").isEmpty());
}

}  // namespace

// With the native route forced to fail, the 15 s clip meets the conditions of the segment route:
// intro and outro are encoded again, the middle is copied, and the three pieces are joined. The
// checks follow the same path, from log lines and stages to the decoded result.
TEST(IntroOutroOverlayEngine, LongHevcMovTakesTheSegmentPipeline) {
    const NativeRouteFails nativeFails;
    const QString input = sourceCopy(hevcMov15(), "holiday.mov");
    Capture capture;
    const auto result = IntroOutroOverlayEngine::process(input, centreLogoSettings(), capture.events());

    EXPECT_EQ(capture.withPrefix("native render fallback: ").size(), 1);
    EXPECT_EQ(capture.withPrefix("segment fast-path: "),
              QStringList{"segment fast-path: eligible - HEVC + AAC/none + clean rotation"});
    EXPECT_TRUE(capture.withPrefix("segment fallback: ").isEmpty()) << capture.lines.join("\n").toStdString();
    EXPECT_EQ(result.method, "segment-copy");
    const QString output = QFileInfo(input).absolutePath() + "/holiday_intro.mp4";
    EXPECT_EQ(result.outputURL, output);
    EXPECT_EQ(result.outputCodec, QStringLiteral("hevc"));
    EXPECT_GT(result.outputSize, 0);
    // Only the presence of each stage is checked, not the order. The order shows indirectly
    // through the progress values below, which must not go back.
    for (const char* stage : {"Encoding intro", "Copying middle", "Encoding outro", "Concatenating", "Finalizing"}) {
        EXPECT_TRUE(capture.stages.contains(stage)) << stage;
    }
    // Each step reports inside its slice of the bar (intro 0.08-0.32 ... join 0.78-0.96), so the
    // whole run only moves forward.
    ASSERT_FALSE(capture.progress.empty());
    EXPECT_TRUE(std::is_sorted(capture.progress.begin(), capture.progress.end()));
    EXPECT_GE(capture.progress.front(), 0.08);
    EXPECT_EQ(capture.progress.back(), 1.0);

    const auto facts = factsOf(output);
    // The tolerance is wider than the 0.1 s of the full encode test, as this file is joined from
    // pieces instead of being encoded in one run.
    EXPECT_NEAR(facts.duration, 15.0, 0.35);
    EXPECT_TRUE(facts.hasAudio);
    // The copied middle decodes cleanly after the re-encoded intro.
    EXPECT_EQ(decodeErrors(output), QString());
    struct Probe {
        double t;
        bool logo;
    };
    // One point in each part of the 15 s clip: 1 s in the intro, 7 s in the copied middle and 14 s
    // in the outro. The white logo must lift the centre above 200, while the bare gray background
    // stays below 100.
    for (const Probe& p : {Probe{1, true}, Probe{7, false}, Probe{14, true}}) {
        const double centre = frameAtTime(output, p.t, 320, 180).mean(160, 90, 8, 3);
        if (p.logo) {
            EXPECT_GT(centre, 200) << "t=" << p.t;
        } else {
            EXPECT_LT(centre, 100) << "t=" << p.t;
        }
    }
    expectOnlyFiles(QFileInfo(input).absolutePath(), {"holiday.mov", "holiday_intro.mp4"});
}

TEST(IntroOutroOverlayEngine, ShortSourceTakesTheFullEncode) {
    const NativeRouteFails nativeFails;
    const QString input = sourceCopy(h264NoAudio10(), "short.mp4");
    IntroOutroOverlaySettings settings = centreLogoSettings();
    settings.duration = 2;  // logo over 0...2 s and 8...10 s
    Capture capture;
    const auto result =
        IntroOutroOverlayEngine::process(input, settings, capture.events());
    // Comparing the whole line pins the reason as well as the route: the source length of 10 s is
    // held against a threshold of 12 s, and the segment route is not the one that produced the
    // file.
    EXPECT_EQ(capture.withPrefix("full encode route: "),
              QStringList{"full encode route: short source 10.000s <= threshold 12.000s"});
    EXPECT_TRUE(capture.stages.contains("Full encode"));
    EXPECT_EQ(result.method, "full-encode");
    EXPECT_EQ(result.outputCodec, QStringLiteral("h264"));
    const QString output = QFileInfo(input).absolutePath() + "/short_intro.mp4";
    EXPECT_NEAR(factsOf(output).duration, 10.0, 0.1);
    EXPECT_GT(frameAtTime(output, 1, 320, 180).mean(160, 90, 8, 3), 200);
    EXPECT_LT(frameAtTime(output, 5, 320, 180).mean(160, 90, 8, 3), 100);
    EXPECT_GT(frameAtTime(output, 9, 320, 180).mean(160, 90, 8, 3), 200);
    expectOnlyFiles(QFileInfo(input).absolutePath(), {"short.mp4", "short_intro.mp4"});
}

// No failure hook is set here, so the real native renderer runs. The test compares its output with
// the source frame by frame and works out how opaque the logo was at each moment.
TEST(IntroOutroOverlayEngine, NativeRouteFadesTheLogoInAndOut) {
    const QString input = sourceCopy(test::fixture(Fixture::landscape25), "native.mp4");
    IntroOutroOverlaySettings settings = centreLogoSettings();
    settings.duration = 0.5;  // on a 2 s clip: intro 0...0.5 s, outro from 1.5 s, fades of 0.18 s
    Capture capture;
    const auto result =
        IntroOutroOverlayEngine::process(input, settings, capture.events());
    EXPECT_EQ(result.method, "native-single-pass");
    EXPECT_TRUE(capture.withPrefix("native render fallback: ").isEmpty());
    const QString output = result.outputURL;

    // Measured opacity of the white logo over the source, at frame n (t = n / 25).
    const std::vector<GrayFrame> sourceFrames = allFrames(input, 640, 360);
    const std::vector<GrayFrame> outputFrames = allFrames(output, 640, 360);
    // Both counts must hold before any frame is indexed: the samples below go up to frame 49, and
    // frame n of the output is compared with frame n of the source. A dropped or doubled frame
    // would shift the whole comparison.
    ASSERT_EQ(outputFrames.size(), sourceFrames.size());
    ASSERT_EQ(sourceFrames.size(), 50u);
    // Solves the blend with white, after = source + alpha * (255 - source), for alpha and averages
    // it over 41 x 17 pixels at the centre. A source pixel of 55 that comes out as 155 gives 100 /
    // 200 = 0.5.
    const auto measuredAlpha = [&](int n) {
        const GrayFrame& before = sourceFrames[static_cast<std::size_t>(n)];
        const GrayFrame& after = outputFrames[static_cast<std::size_t>(n)];
        double sum = 0;
        int count = 0;
        for (int y = 172; y <= 188; ++y) {
            for (int x = 300; x <= 340; ++x) {
                const int source = before.at(x, y);
                // Bright pixels leave too little room below white to measure. At 250 a coding
                // error of one level would already shift alpha by 0.2; at the limit of 200 it
                // shifts it by less than 0.02.
                if (source > 200) continue;
                sum += static_cast<double>(after.at(x, y) - source) / (255 - source);
                ++count;
            }
        }
        // If no pixel was dark enough, -1 lies far below the accepted range for an opacity, so the
        // frame fails instead of passing as fully transparent.
        return count ? sum / count : -1;
    };
    const auto expected = IntroOutroAlpha::make(2.0, 0.5);
    // The samples cover the different phases: 0 to 4 lie in the first 0.18 s fade, 6 (0.24 s) lies
    // just after it, 20, 25 and 30 (0.8, 1.0 and 1.2 s) fall between intro and outro, and 38 (1.52
    // s) comes right after the outro starts.
    for (int n : {0, 2, 4, 6, 10, 20, 25, 30, 38, 40, 42, 45, 49}) {
        const double t = n / 25.0;
        // Within one frame of the ramp.
        const double low = std::min({expected(t - 0.04), expected(t), expected(t + 0.04)}) - 0.08;
        // 0.04 s is one frame at 25 frames per second. On a linear fade of 0.18 s, one frame
        // changes the opacity by about 0.22, so a fixed tolerance alone would be too tight on the
        // ramps. The extra 0.08 leaves room for coding errors.
        const double high = std::max({expected(t - 0.04), expected(t), expected(t + 0.04)}) + 0.08;
        const double alpha = measuredAlpha(n);
        EXPECT_TRUE(alpha >= low && alpha <= high) << "frame " << n << ": " << alpha << " not in " << low << "..." << high;
    }
}

TEST(IntroOutroOverlayEngine, RotatedSourceComesOutUprightOnEveryRoute) {
    for (bool native : {true, false}) {
        SCOPED_TRACE(native ? "native" : "full encode");
        // The optional lets the guard exist in one pass only and still last until the end of that
        // pass. An object declared inside the if below would be gone before process() runs.
        std::optional<NativeRouteFails> nativeFails;
        if (!native) nativeFails.emplace();
        const QString input = sourceCopy(test::fixture(Fixture::rotated90), "turned.mp4");
        Capture capture;
        IntroOutroOverlaySettings settings = centreLogoSettings();
        const auto result = IntroOutroOverlayEngine::process(input, settings, {.log = capture.log()});
        EXPECT_EQ(result.method, native ? "native-single-pass" : "full-encode");
        if (!native) {
            EXPECT_EQ(capture.withPrefix("segment fast-path: "),
                      QStringList{"segment fast-path: fallback - rotation metadata requires full encode"});
        }
        const auto facts = factsOf(result.outputURL);
        EXPECT_EQ(facts.size, QSizeF(360, 640));
        // The remainder accepts a missing rotation, 0 and full turns such as 360 or -360 alike, as
        // all of them show the picture unturned.
        EXPECT_EQ(std::fmod(facts.rotation.value_or(0), 360.0), 0);
        // The source shows its red marked corner bottom-left; the output's pixels do the same,
        // with no rotation left to apply. The red box is darker than the gray pattern in gray.
        const GrayFrame frame = frameAtTime(result.outputURL, 0.5, 360, 640);
        // ffmpeg applies the source's rotation while decoding, so the stored 640 x 360 picture
        // arrives here as 360 x 640. The same coordinates thus mean the same place in both frames.
        const GrayFrame sourceFrame = frameAtTime(input, 0.5, 360, 640);
        EXPECT_NEAR(frame.mean(20, 620, 10, 10), sourceFrame.mean(20, 620, 10, 10), 12);
        EXPECT_NEAR(frame.mean(20, 20, 10, 10), sourceFrame.mean(20, 20, 10, 10), 12);
        // The logo sits in the centre of the upright picture.
        EXPECT_GT(frame.mean(180, 320, 6, 3), 200);
    }
}

TEST(IntroOutroOverlayEngine, OverwriteAndBackupOnRealFiles) {
    const QString mov = sourceCopy(test::fixture(Fixture::landscape25), "clip.mov");
    // Read before the first run, because overwrite mode replaces this file. The bytes serve again
    // further down: clip.mp4 is copied from the same fixture, so its first backup must equal them.
    const QByteArray original = [&] {
        QFile file(mov);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    IntroOutroOverlaySettings settings = centreLogoSettings();
    settings.outputMode = IntroOutroOutputMode::overwrite;
    const auto overwritten = IntroOutroOverlayEngine::process(mov, settings);
    // Overwriting keeps the path, including the .mov ending, and the folder listing shows that no
    // second file with another name appears beside it.
    EXPECT_EQ(overwritten.outputURL, mov);
    EXPECT_EQ(factsOf(mov).videoCodecName, QStringLiteral("h264"));
    EXPECT_EQ(factsOf(mov).fileSizeBytes, overwritten.outputSize);
    expectOnlyFiles(QFileInfo(mov).absolutePath(), {"clip.mov"});

    const QString mp4 = sourceCopy(test::fixture(Fixture::landscape25), "clip.mp4");
    settings.outputMode = IntroOutroOutputMode::backup;
    IntroOutroOverlayEngine::process(mp4, settings);
    // The second run finds backup/clip.mp4 already taken. It must leave that file alone, since it
    // holds the untouched original, and put its own backup under the free name "clip 2.mp4".
    IntroOutroOverlayEngine::process(mp4, settings);
    QFile firstBackup(QFileInfo(mp4).absolutePath() + "/backup/clip.mp4");
    ASSERT_TRUE(firstBackup.open(QIODevice::ReadOnly));
    EXPECT_EQ(firstBackup.readAll(), original);
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(mp4).absolutePath() + "/backup/clip 2.mp4"));
    expectOnlyFiles(QFileInfo(mp4).absolutePath(), {"backup", "clip.mp4"});
}

TEST(IntroOutroOverlayEngine, FailuresFallBackAndLeaveNothingBehind) {
    const NativeRouteFails nativeFails;
    const QString source = hevcMov15();

    // A failed join falls back to the full encode.
    {
        const QString input = sourceCopy(source, "join-fails.mov");
        Capture capture;
        // Counts the ffmpeg runs; atomic, so that the count holds even if runs come from several
        // threads. The expected 5 are three pieces, the failing join and the full encode that
        // follows.
        std::atomic<int> calls{0};
        const ScopedRunner runner([&calls](const QString& ffmpeg, const QStringList& arguments, double,
                                           const IntroOutroOverlayEngine::LogUpdate&,
                                           const IntroOutroOverlayEngine::Progress&) -> RunResult {
            ++calls;
            // The join is recognised by its arguments and tested first, so it fails whatever its
            // output path looks like. The pieces are then faked by path, and what remains, the
            // full encode, goes to the real ffmpeg.
            if (arguments.contains("concat")) throw IntroOutroError::ffmpegFailed();
            if (arguments.last().contains("/segments-")) {  // pieces: stand-ins will do
                QFile piece(arguments.last());
                // A few bytes are enough, as nothing decodes the pieces: the join fails before it
                // would read them. The files do have to exist, so that there is something to clean
                // up afterwards.
                piece.open(QIODevice::WriteOnly);
                piece.write("piece");
                return {arguments.last(), false};
            }
            if (!ChildProcess::run(ffmpeg, arguments, std::chrono::minutes(2)).status.success()) {
                throw IntroOutroError::ffmpegFailed();
            }
            return {arguments.last(), false};
        });
        const auto result = IntroOutroOverlayEngine::process(input, centreLogoSettings(), {.stage = capture.stage(), .log = capture.log()});
        EXPECT_EQ(capture.withPrefix("segment fallback: "), QStringList{"segment fallback: Segment concat failed"});
        EXPECT_TRUE(capture.stages.contains("Full encode fallback"));
        EXPECT_EQ(result.method, "full-encode");
        EXPECT_EQ(calls.load(), 5);
        expectOnlyFiles(QFileInfo(input).absolutePath(), {"join-fails.mov", "join-fails_intro.mp4"});
    }

    // A failed full encode throws 1007 and leaves no output, no temporary file, no work folder.
    {
        const QString input = sourceCopy(h264NoAudio10(), "encode-fails.mp4");
        const ScopedRunner runner([](const QString&, const QStringList& arguments, double,
                                     const IntroOutroOverlayEngine::LogUpdate&,
                                     const IntroOutroOverlayEngine::Progress&) -> RunResult {
            // Writes part of the output before failing, as an interrupted encode would. Without
            // this file the listing check at the end would pass even if the engine did no cleanup.
            QFile partial(arguments.last());
            partial.open(QIODevice::WriteOnly);
            partial.write("half a file");
            throw IntroOutroError::ffmpegFailed();
        });
        try {
            IntroOutroOverlayEngine::process(input, centreLogoSettings());
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), 1007);
            EXPECT_EQ(describe(error), "ffmpeg failed");
        }
        expectOnlyFiles(QFileInfo(input).absolutePath(), {"encode-fails.mp4"});
    }
}

// Why a file failed, in words: a file without a picture is refused before any work, as the
// other picture modes refuse it, and a failed ffmpeg run says ffmpeg's error line, never its
// banner, the streams' metadata or the path of our work folder. The log keeps the technical form.
TEST(IntroOutroOverlayEngine, AFailureSaysWhyInWords) {
    // A sound-only file: "no video track" before any work; nothing is written.
    {
        const QString input = sourceCopy(test::fixture(Fixture::audioOnly), "sound only.mp4");
        const QString folder = QFileInfo(input).absolutePath();
        std::atomic<int> work{0};
        // Both ways of doing work feed the same counter, the native render here and the ffmpeg run
        // below. Zero at the end thus shows that the file was refused before any route was tried.
        setNativeRenderForTesting([&work](auto&&...) { ++work; });
        const ScopedRunner runner([&work](auto&&...) -> RunResult {
            ++work;
            throw IntroOutroError::ffmpegFailed();
        });
        try {
            IntroOutroOverlayEngine::process(input, centreLogoSettings());
            ADD_FAILURE() << "no error";
        } catch (const VideoProcessingError& error) {
            EXPECT_EQ(error.value(), VideoProcessingErrorCode::missingInput);
            // The reason meant for people names only the file, while the detail form on the next
            // line carries the full path. The two must not be swapped, as the path belongs in the
            // log.
            EXPECT_EQ(describeReason(error), QStringLiteral("\u201csound only.mp4\u201d has no video track."));
            EXPECT_EQ(describeDetail(error), input + QStringLiteral(": no video track"));
        }
        setNativeRenderForTesting({});
        EXPECT_EQ(work.load(), 0) << "nothing rendered";
        expectOnlyFiles(folder, {"sound only.mp4"});
    }

    // A real ffmpeg run that fails (its logo input is gone from our work folder): its error line.
    {
        const NativeRouteFails nativeFails;
        const QString input = sourceCopy(test::fixture(Fixture::landscape25), "clip.mp4");
        QString workFolder;
        // Takes the arguments by value because the hook changes them. It stores the work folder in
        // the outer variable, so the checks after the call can look for that path in the error.
        const ScopedRunner runner([&workFolder](const QString& ffmpeg, QStringList arguments, double total,
                                                const IntroOutroOverlayEngine::LogUpdate& log,
                                                const IntroOutroOverlayEngine::Progress& progress) -> RunResult {
            // The logo is the second input, so this finds the second -i and steps to its value. In
            // a list such as -i, source, -i, logo the first -i is at 0, the second at 2 and the
            // logo at 3.
            const qsizetype logo = arguments.indexOf(QStringLiteral("-i"), arguments.indexOf(QStringLiteral("-i")) + 1) + 1;
            workFolder = QFileInfo(arguments[logo]).absolutePath();
            arguments[logo] = workFolder + QStringLiteral("/missing.png");
            // The call goes through the real FFmpegRunner with its intro/outro setup, so the error
            // texts checked below are made from what ffmpeg really printed and not from a message
            // written by the test.
            const auto result = FFmpegRunner::run(ffmpeg, arguments, total, {.log = log, .progress = progress},
                                                  FFmpegRunner::introOutro());
            return {result.outputURL, result.hadTimestampWarning};
        });
        Capture capture;
        try {
            IntroOutroOverlayEngine::process(input, centreLogoSettings(), capture.events());
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), 1007);
            EXPECT_EQ(describe(error), QStringLiteral("ffmpeg failed"));
            EXPECT_EQ(describeReason(error), QStringLiteral("missing.png: No such file or directory"));
            EXPECT_EQ(describeFailure(error), QStringLiteral("ffmpeg failed \u2014 missing.png: No such file or directory"));
            // The log's form keeps the exit status and the path.
            EXPECT_TRUE(describeDetail(error).startsWith(QStringLiteral("ffmpeg exited with status 1: "))) << describeDetail(error).toStdString();
            EXPECT_TRUE(describeDetail(error).contains(workFolder + QStringLiteral("/missing.png")));
        }
        // An empty folder would mean that the hook did not run, and the contains() check on the
        // path above would then have proved little.
        ASSERT_FALSE(workFolder.isEmpty());
        EXPECT_TRUE(workFolder.contains(QStringLiteral("kivo-intro-outro-")));
        EXPECT_FALSE(capture.withPrefix(QStringLiteral("failed: ") + input).isEmpty()) << capture.lines.join('\n').toStdString();
        expectOnlyFiles(QFileInfo(input).absolutePath(), {"clip.mp4"});
    }
}

TEST(IntroOutroOverlayEngine, PiecesInAFolderNamedWithALineBreakFallBackToTheFullEncode) {
    const NativeRouteFails nativeFails;
    // The line break is in the folder name, so every path built from the source's folder carries
    // it. The segment route has to give up with one logged reason, and the full encode must still
    // write its file into that same folder.
    const QString folder = test::makeTempFolder("line") + "/two\nlines";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString input = folder + "/clip.mov";
    ASSERT_TRUE(QFile::copy(hevcMov15(), input));
    Capture capture;
    const auto result = IntroOutroOverlayEngine::process(input, centreLogoSettings(), {.log = capture.log()});
    EXPECT_EQ(capture.withPrefix("segment fallback: ").size(), 1);
    EXPECT_EQ(result.method, "full-encode");
    expectOnlyFiles(folder, {"clip.mov", "clip_intro.mp4"});
}

TEST(IntroOutroOverlayEngine, OutputPlaceIsCheckedBeforeAnyWork) {
    struct Case {
        const char* name;
        // Together with prepare, the mode decides which place is blocked: the output name itself
        // in copy mode, or the backup folder in backup mode. The callback runs after the source
        // has been copied into the folder.
        IntroOutroOutputMode mode;
        QString inputName;
        std::function<void(const QString& folder)> prepare;
    };
    // The source name has 247 + 4 = 251 characters and fits the usual limit of 255 for a file
    // name. With _intro added the output needs 257, so the source can be created but the output
    // cannot.
    const QString longBase(247, u'n');
    const std::vector<Case> cases{
        {"a folder at the output name", IntroOutroOutputMode::copy, "clip.mp4",
         [](const QString& folder) { QDir().mkpath(folder + "/clip_intro.mp4"); }},
        {"an output name too long", IntroOutroOutputMode::copy, longBase + ".mp4", [](const QString&) {}},
        {"a file where the backup folder goes", IntroOutroOutputMode::backup, "clip.mp4",
         [](const QString& folder) {
             // Opening for writing is enough to create an empty file, which takes the name the
             // backup folder would need.
             QFile file(folder + "/backup");
             file.open(QIODevice::WriteOnly);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = sourceCopy(test::fixture(Fixture::landscape25), c.inputName);
        const QString folder = QFileInfo(input).absolutePath();
        c.prepare(folder);
        // Taken after prepare(), so the obstacle belongs to the expected state. The same listing
        // at the end shows that the engine neither removed it nor added anything of its own.
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        std::atomic<int> work{0};
        setNativeRenderForTesting([&work](auto&&...) { ++work; });
        const ScopedRunner runner([&work](auto&&...) -> RunResult {
            ++work;
            throw IntroOutroError::ffmpegFailed();
        });
        IntroOutroOverlaySettings settings = centreLogoSettings();
        settings.outputMode = c.mode;
        EXPECT_THROW(IntroOutroOverlayEngine::process(input, settings), Error);
        setNativeRenderForTesting({});
        EXPECT_EQ(work.load(), 0) << "nothing rendered";
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }
}

namespace {

// The box around the opaque magenta logo on the frame at 0.5 s as displayed (ffmpeg turns it
// upright), searched left of the frame-time band.
QRect magentaBox(const QString& file, int width, int height) {
    const auto result = ChildProcess::run(test::ffmpegPath(),
                                          {"-v", "error", "-ss", "0.5", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                                           "-pix_fmt", "rgb24", "-"},
                                          std::chrono::minutes(1));
    const QByteArray& rgb = result.standardOutput;
    EXPECT_EQ(rgb.size(), width * height * 3);
    // The null rectangle makes the caller stop at its isEmpty() check, and the loop below does not
    // read past the end of a short buffer.
    if (rgb.size() != width * height * 3) return {};
    QRect box;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width - 60; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(rgb.constData()) + (y * width + x) * 3;
            // The limits are loose around pure magenta (255, 0, 255), because video coding shifts
            // colours, most of all at edges. Uniting with an empty QRect gives the other
            // rectangle, so the first match starts the box and each further one can only widen it.
            if (p[0] > 180 && p[2] > 180 && p[1] < 90) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

}  // namespace

TEST(IntroOutroOverlayEngine, PortraitSourceGetsTheSameLogoRectangleOnEveryRoute) {
    // Stored 640 × 360, shown 360 × 640 by its rotation matrix.
    const QString source = test::fixture(Fixture::rotated90);
    const QString logo = test::makeTempFolder("logo") + "/magenta.png";
    QImage picture(100, 100, QImage::Format_ARGB32);  // square: the native route's 48 px floor keeps it square
    picture.fill(QColor(255, 0, 255));
    ASSERT_TRUE(picture.save(logo));

    for (const auto position : {IntroOutroLogoPosition::center, IntroOutroLogoPosition::topLeft}) {
        IntroOutroOverlaySettings settings;
        settings.logoSourcePath = logo;
        settings.position = position;
        // Full opacity is needed for the colour test in magentaBox: a logo blended with the
        // picture below could miss its limits for red, green and blue.
        settings.opacity = 1;
        settings.size = IntroOutroLogoSize::large;
        settings.duration = 1;  // full opacity at 0.5 s
        QRect native;
        QRect ffmpeg;
        for (const bool nativeRoute : {true, false}) {
            // Declared inside the loop, so the forced failure ends with its pass. The native pass
            // comes first and the ffmpeg pass second, and the next position starts again with the
            // native route working.
            std::optional<NativeRouteFails> off;
            if (!nativeRoute) off.emplace();
            const QString input = sourceCopy(source, "portrait.mp4");
            const auto result = IntroOutroOverlayEngine::process(input, settings);
            (nativeRoute ? native : ffmpeg) = magentaBox(result.outputURL, 360, 640);
        }
        SCOPED_TRACE(position == IntroOutroLogoPosition::center ? "center" : "top left");
        ASSERT_FALSE(native.isEmpty());
        ASSERT_FALSE(ffmpeg.isEmpty());
        SCOPED_TRACE(QStringLiteral("native %1,%2 %3x%4; ffmpeg %5,%6 %7x%8")
                         .arg(native.x()).arg(native.y()).arg(native.width()).arg(native.height())
                         .arg(ffmpeg.x()).arg(ffmpeg.y()).arg(ffmpeg.width()).arg(ffmpeg.height())
                         .toStdString());
        // Sized from the width as shown (360), not the stored 640.
        const double expectedWidth = 360 * widthRatio(settings.size);
        // A width taken from the stored 640 would come out 640 / 360, or about 1.8 times, too
        // large, far beyond the 2 pixels allowed for soft edges. Both routes are held against the
        // computed width and not just against each other, so a shared mistake shows as well.
        EXPECT_NEAR(native.width(), expectedWidth, 2);
        EXPECT_NEAR(ffmpeg.width(), expectedWidth, 2);
        EXPECT_NEAR(ffmpeg.height(), native.height(), 2);
        EXPECT_NEAR(ffmpeg.left(), native.left(), 2);
        // QRect::right() is left + width - 1, not the edge one past the end. Both boxes use the
        // same rule, so the difference is not affected.
        EXPECT_NEAR(ffmpeg.right(), native.right(), 2);
        // The vertical margin of a corner follows each route's own rule; the centre is shared.
        if (position == IntroOutroLogoPosition::center) {
            EXPECT_NEAR(ffmpeg.top(), native.top(), 2);
        }
    }
}
