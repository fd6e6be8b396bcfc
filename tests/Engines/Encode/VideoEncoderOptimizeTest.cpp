// test-label: media
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>

#include <algorithm>

using namespace kivo;
using namespace kivo::test;

namespace {

// Runs the optimize step over real clips and checks which route it takes, what it reports on the
// way and what it writes. A source that already fits is copied; others go through the native
// transcode, with ffmpeg as the fallback when that fails. Some tests go through optimize with
// recorded callbacks, others call a single route with a plan from planFor, at times changed first.
// The output's suffix and the per-frame test hook are process-wide state, so a test that sets
// either has to clear it again.
QString beside(const QString& input, const QString& name) { return QFileInfo(input).dir().filePath(name); }

// What one optimize call returned and reported. The progress values are joined from two sources,
// so their order is not always the order of arrival.
struct OptimizeRun {
    QString output;
    std::vector<VideoEncoder::OptimizationRoute> routes;
    QStringList stages;
    std::vector<double> progress;
};

// Runs optimize away from the GUI thread, as some routes post their progress to that thread while
// others report it straight from the worker. Values are sorted by the thread they arrive on and
// joined once the call is over: the direct ones first, the posted ones after them.
OptimizeRun optimizeRecorded(const QString& input) {
    OptimizeRun run;
    CallbackRecorder recorder;
    ProgressRecord posted;  // the pass-through and ffmpeg routes post to the GUI thread
    runOffGuiThread(
        [&](const std::function<void(double)>& guiProgress) {
            const auto progress = recorder.progressHandler();
            run.output = VideoEncoder::optimize(
                input, [&](VideoEncoder::OptimizationRoute route) { run.routes.push_back(route); },
                recorder.stageHandler(), [&](double value) {
                    // Each recorder is fed from one thread only: the worker's values go to the
                    // recorder, those on the GUI thread to the posted list.
                    if (MainThread::isMainThread()) {
                        guiProgress(value);
                    } else {
                        progress(value);
                    }
                });
        },
        posted);
    run.stages = recorder.stages();
    run.progress = recorder.progress();
    run.progress.insert(run.progress.end(), posted.values.begin(), posted.values.end());
    return run;
}

// The stages without the per-frame lines.
QStringList withoutFrameLines(const QStringList& stages) {
    // The number of these lines follows the length of the clip, so they are dropped before a list
    // of stages is compared as a whole.
    QStringList kept;
    for (const QString& stage : stages) {
        if (!stage.startsWith(QLatin1String("encode frame="))) kept << stage;
    }
    return kept;
}

// Gives a test the plan for its input, either to confirm beforehand which route is due or to
// change a value before calling a route directly.
OptimizePlanner::Plan planFor(const QString& input) { return OptimizePlanner::decide(MediaAsset(input), input); }

// Each video packet of a file in its stored (decode) order.
struct VideoPacket {
    // Both times are in units of the stream's time base, so they can be compared with each other
    // but are not seconds.
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool key = false;
};
// Lets ffprobe print one line per packet and splits it at the commas: "512,512,K__" becomes pts
// 512, dts 512 and a key frame. If nothing was printed the list is empty, which the caller's check
// of the count turns into a failure.
std::vector<VideoPacket> videoPackets(const QString& file) {
    const auto result = ChildProcess::run(ffprobePath(),
                                          {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags",
                                           "-of", "csv=p=0", file},
                                          std::chrono::minutes(1));
    std::vector<VideoPacket> packets;
    for (const QString& line : QString::fromUtf8(result.standardOutput).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(',');
        // Lines with fewer than three fields are passed over. A time that is not a number, such as
        // "N/A", is read as 0.
        if (fields.size() >= 3) packets.push_back({fields[0].toLongLong(), fields[1].toLongLong(), fields[2].startsWith('K')});
    }
    return packets;
}

}  // namespace

TEST(VideoEncoderOptimizeTest, HighRateSourceIsTranscodedNatively) {
    UserDefaults::standard().remove(QString::fromLatin1(VideoEncoder::optimizeSuffixKey));
    const QString input = copyIntoPrivateFolder(encodeClip(EncodeClip::highRate), QStringLiteral("phone.mp4"));
    // Makes sure that the clip calls for a re-encode. If it fitted its target, optimize would copy
    // it and the stages below would never come.
    ASSERT_FALSE(planFor(input).shouldSkip);

    const OptimizeRun run = optimizeRecorded(input);
    EXPECT_EQ(run.output, beside(input, QStringLiteral("phone copy.mp4")));
    EXPECT_EQ(run.routes, std::vector<VideoEncoder::OptimizationRoute>{VideoEncoder::OptimizationRoute::reencode});
    // The whole list is compared, so the wording and the order of the stages are both fixed: the
    // sound is set up before the reader starts, and the writer starts last. A new or renamed stage
    // needs a change here.
    const QStringList expected{"Inspecting source", "Native transcode", "Using VTCompressionSession", "decoder load",
                               "decoder ready", "duration load", "duration ready", "writer create ok", "audio setup",
                               "audio copy passthrough", "reader start", "vt create", "vt ready",
                               "video input create", "video input add hinted", "writer start"};
    EXPECT_EQ(withoutFrameLines(run.stages), expected);
    EXPECT_TRUE(run.stages.contains(QStringLiteral("encode frame=1")));
    EXPECT_TRUE(run.stages.contains(QStringLiteral("encode frame=30")));

    const StreamFacts source = streamFacts(input);
    const StreamFacts facts = streamFacts(run.output);
    EXPECT_EQ(facts.videoCodec, QStringLiteral("hevc"));
    EXPECT_EQ(facts.videoTag, QStringLiteral("hvc1"));
    EXPECT_EQ(facts.audioCodec, QStringLiteral("aac"));
    EXPECT_EQ(facts.frameCount, source.frameCount);
    EXPECT_LT(QFileInfo(run.output).size(), QFileInfo(input).size());

    ASSERT_FALSE(run.progress.empty());
    // The end is reported exactly once and as the last value; a second 1.0 would mean that two
    // places announce the finish.
    EXPECT_EQ(std::count(run.progress.begin(), run.progress.end(), 1.0), 1);
    EXPECT_EQ(run.progress.back(), 1.0);
}

TEST(VideoEncoderOptimizeTest, NativeOutputKeepsRateKeyFramesAndFrameOrder) {
    ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 4.2;  // 105 frames at 25 fps: key frames due at 0, 50 and 100
    spec.audio = false;
    const QString input = copyIntoPrivateFolder(clip(spec));
    OptimizePlanner::Plan plan = planFor(input);
    // Replaces the planned rate so that the measured one can be held against a known figure: with
    // 300,000 the file may have between 180,000 and 420,000 bits per second. The route is called
    // directly, so the choice between copying and encoding plays no part.
    plan.videoBitRate = 300'000;
    const QString output =
        VideoEncoder::nativeTranscode(input, QString::fromLatin1(VideoEncoder::optimizeSuffixKey), plan, {}, {});

    const QJsonObject stream =
        QJsonDocument::fromJson(ffprobeJson(output)).object().value("streams").toArray().first().toObject();
    EXPECT_EQ(stream.value("codec_name").toString(), QStringLiteral("hevc"));
    EXPECT_EQ(stream.value("codec_tag_string").toString(), QStringLiteral("hvc1"));
    // The default of -1 makes a missing field fail, where a plain toInt would give 0 and pass.
    EXPECT_EQ(stream.value("has_b_frames").toInt(-1), 0);
    // The rate comes as a string in ffprobe's JSON, hence the detour through toString. A missing
    // rate turns into 0 and fails the lower limit.
    const double bitRate = stream.value("bit_rate").toString().toDouble();
    EXPECT_GT(bitRate, 0.6 * static_cast<double>(plan.videoBitRate));
    EXPECT_LT(bitRate, 1.4 * static_cast<double>(plan.videoBitRate));

    // Stored in the order shown (no frame reordering), every frame once, a key frame every 2 s.
    const std::vector<VideoPacket> packets = videoPackets(output);
    ASSERT_EQ(packets.size(), 105U);
    std::vector<int> keyFrames;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Equal times mean that each frame is shown in the order in which it is decoded; frames
        // stored out of order would need a dts that differs from the pts.
        EXPECT_EQ(packets[i].pts, packets[i].dts) << "packet " << i;
        if (i > 0) EXPECT_GT(packets[i].pts, packets[i - 1].pts) << "packet " << i;
        if (packets[i].key) keyFrames.push_back(static_cast<int>(i));
    }
    // Two seconds at 25 fps are 50 frames, so the 105 frames have key frames at 0, 50 and 100.
    // Comparing the whole list also rules out extra ones in between.
    EXPECT_EQ(keyFrames, (std::vector<int>{0, 50, 100}));
}

TEST(VideoEncoderOptimizeTest, FittingSourceIsCopiedToTheOptimizeName) {
    // A suffix other than the default shows that the copying route takes its name from the setting
    // too.
    UserDefaults::standard().setValue(QString::fromLatin1(VideoEncoder::optimizeSuffixKey), QStringLiteral("small"));
    const QString input = copyIntoPrivateFolder(fixture(Fixture::landscape25), QStringLiteral("walk.mp4"));
    ASSERT_TRUE(planFor(input).shouldSkip);

    const OptimizeRun run = optimizeRecorded(input);
    EXPECT_EQ(run.output, beside(input, QStringLiteral("walk small.mp4")));
    EXPECT_EQ(run.routes, std::vector<VideoEncoder::OptimizationRoute>{VideoEncoder::OptimizationRoute::passthrough});
    // No decoder, encoder or writer stage may appear, as the streams are copied. The comparison
    // with the source's own facts below supports this: same codecs, same number of frames.
    EXPECT_EQ(run.stages, (QStringList{"Inspecting source", "Passthrough export"}));
    const StreamFacts source = streamFacts(input);
    const StreamFacts facts = streamFacts(run.output);
    EXPECT_EQ(facts.videoCodec, source.videoCodec);
    EXPECT_EQ(facts.frameCount, source.frameCount);
    EXPECT_EQ(facts.audioCodec, source.audioCodec);
    UserDefaults::standard().remove(QString::fromLatin1(VideoEncoder::optimizeSuffixKey));
}

TEST(VideoEncoderOptimizeTest, NativeFailureFallsBackToFFmpegAtTheSamePath) {
    UserDefaults::standard().remove(QString::fromLatin1(VideoEncoder::optimizeSuffixKey));
    const QString input = copyIntoPrivateFolder(encodeClip(EncodeClip::highRate), QStringLiteral("clip.mp4"));
    const QString output = beside(input, QStringLiteral("clip copy.mp4"));
    // Whether an earlier output is at the output's name (the second run's).
    const auto earlierOutput = std::make_shared<std::atomic<bool>>(false);
    // The hook is kept by the encoder and called during both runs below, so it holds its own copy
    // of the path and a shared flag. The flag is atomic because the encoding may call the hook on
    // another thread than the one that sets it.
    VideoEncoder::setNativeFrameHookForTesting([output, earlierOutput](int frame) {
        // By the third frame the writer is at work, so the failure strikes with a partial file on
        // disk that has to be cleaned up.
        if (frame == 3) {
            // The native route was writing beside it, under a hidden work name: nothing new is at
            // the output's name until the file is finished.
            EXPECT_EQ(QFileInfo::exists(output), earlierOutput->load());
            EXPECT_EQ(QDir(QFileInfo(output).absolutePath())
                          .entryList({QStringLiteral(".clip copy.mp4.*.partial.mp4")}, QDir::Files | QDir::Hidden)
                          .size(),
                      1);
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
        }
    });

    const OptimizeRun run = optimizeRecorded(input);
    EXPECT_EQ(run.output, output);
    // The route is announced once although two encoders ran: the fallback is still a re-encode and
    // is not reported as a new route.
    EXPECT_EQ(run.routes, std::vector<VideoEncoder::OptimizationRoute>{VideoEncoder::OptimizationRoute::reencode});
    const qsizetype failed = run.stages.indexOf(QStringLiteral("Native transcode failed, fallback ffmpeg"));
    // The index has to be above 0, not just found, because the next line reads the stage before
    // it.
    ASSERT_GT(failed, 0);
    EXPECT_TRUE(run.stages[failed - 1].startsWith(QLatin1String("Native transcode error: ")));
    // After the fallback message exactly one more stage may follow, so no native stage can arrive
    // late.
    EXPECT_EQ(run.stages.mid(failed + 1), QStringList{QStringLiteral("Encoding with ffmpeg")});
    const StreamFacts facts = streamFacts(output);
    EXPECT_EQ(facts.videoCodec, QStringLiteral("hevc"));
    EXPECT_EQ(facts.videoTag, QStringLiteral("hvc1"));
    EXPECT_EQ(facts.frameCount, streamFacts(input).frameCount);

    // Without any ffmpeg to fall back on, the failure to start it is what the caller gets, and
    // neither route leaves a file behind: the earlier output stays as it was.
    const QByteArray earlier = fileChecksum(output);
    *earlierOutput = true;
    {
        // Tool lookup sees only an empty folder until this block ends, after which the usual
        // search applies again.
        ToolLookup::ScopedSearchFoldersForTesting noTools({makeTempFolder(QStringLiteral("no-tools"))});
        // The hook still fails the native route at frame 3, so ffmpeg is needed and cannot be
        // started. The caller gets that second error, not the native one.
        EXPECT_THROW(VideoEncoder::optimize(input), ChildProcessError);
    }
    EXPECT_EQ(fileChecksum(output), earlier);
    // The two files are the source and the earlier output. Hidden files are listed as well,
    // because the work files have names that start with a dot.
    EXPECT_EQ(QDir(QFileInfo(output).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    // The hook would otherwise stay set and fail the native route of later tests at their third
    // frame.
    VideoEncoder::setNativeFrameHookForTesting({});
}

TEST(VideoEncoderOptimizeTest, NativeAudioIsCopiedOrEncodedToAac) {
    struct Case {
        const char* name;
        EncodeClip source;
        QString stage;  // empty: no audio set-up at all
        QString audioCodec;
        int channels;
        // An upper limit for the encoded sound in bits per second; 0 means that the rate is not
        // checked, as for copied or absent sound.
        std::int64_t maxBitRate;
    };
    const Case cases[] = {
        {"AAC copied", EncodeClip::highRate, "audio copy passthrough", "aac", 2, 0},
        {"Opus encoded", EncodeClip::opusInMatroska, "audio encode AAC", "aac", 2, 140000},
        {"mono encoded", EncodeClip::highRateMono, "audio encode AAC", "aac", 1, 100000},
        {"no audio", EncodeClip::highRateSilent, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = copyIntoPrivateFolder(encodeClip(c.source));
        OptimizePlanner::Plan plan = planFor(input);
        // The plan would allow this sound to be copied, so the flag is turned off to reach the
        // encoder with a single channel.
        if (c.source == EncodeClip::highRateMono) plan.supportsNativeAudioCopy = false;  // force the encode
        CallbackRecorder recorder;
        const QString output = VideoEncoder::nativeTranscode(input, QString::fromLatin1(VideoEncoder::optimizeSuffixKey),
                                                             plan, recorder.stageHandler(), {});
        const QStringList stages = recorder.stages();
        // The set-up stage must appear exactly when there is sound. For the silent clip the stage
        // is empty, so "audio setup" must be missing and the file must have no sound codec and 0
        // channels.
        EXPECT_EQ(stages.contains(QStringLiteral("audio setup")), !c.stage.isEmpty());
        if (!c.stage.isEmpty()) {
            EXPECT_TRUE(stages.contains(c.stage));
        }
        const StreamFacts facts = streamFacts(output);
        EXPECT_EQ(facts.audioCodec, c.audioCodec);
        EXPECT_EQ(facts.audioChannels, c.channels);
        if (c.maxBitRate > 0) {
            EXPECT_LE(facts.audioBitRate, c.maxBitRate);
        }
        EXPECT_EQ(facts.videoCodec, QStringLiteral("hevc"));
    }
}

TEST(VideoEncoderOptimizeTest, SidewaysSourceDisplaysUprightOnBothRoutes) {
    const QString input = copyIntoPrivateFolder(encodeClip(EncodeClip::highRateRotated));
    const QImage source = displayedFrame(input);
    ASSERT_EQ(source.size(), QSize(240, 320));
    const QString corner = markedCorner(source);
    // A mark that could not be found would make the corner comparisons below pass without showing
    // anything.
    ASSERT_NE(corner, QStringLiteral("none"));
    const OptimizePlanner::Plan plan = planFor(input);
    const QString output = VideoEncoder::optimizeOutputURL(input);

    // The returned path is not used: the picture is read from the name worked out above, which
    // holds only if both follow the same naming rule.
    VideoEncoder::nativeTranscode(input, QString::fromLatin1(VideoEncoder::optimizeSuffixKey), plan, {}, {});
    // The picture has to be read before ffmpeg runs, since that route writes to the same path and
    // replaces this file.
    const QImage native = displayedFrame(output);
    EXPECT_EQ(native.size(), QSize(240, 320));
    EXPECT_EQ(markedCorner(native), corner);

    // The ffmpeg route takes a smaller plan. The source's transform must be handed over with the
    // stored size, or the picture would come out lying on its side.
    const VideoEncoder::OptimizationPlan ffmpegPlan{plan.targetSize, plan.videoBitRate, plan.frameRate,
                                                    plan.sourceTransform};
    VideoEncoder::ffmpegTranscode(VideoEncoder::fallbackFFmpegPath(), input, output, ffmpegPlan, {}, {});
    const QImage viaFFmpeg = displayedFrame(output);
    EXPECT_EQ(viaFFmpeg.size(), QSize(240, 320));
    EXPECT_EQ(markedCorner(viaFFmpeg), corner);
}

TEST(VideoEncoderOptimizeTest, SourceWithoutVideoFailsBeforeAnyRoute) {
    const QString input = copyIntoPrivateFolder(fixture(Fixture::audioOnly), QStringLiteral("song.mp4"));
    std::vector<VideoEncoder::OptimizationRoute> routes;
    CallbackRecorder recorder;
    try {
        VideoEncoder::optimize(input, [&](VideoEncoder::OptimizationRoute r) { routes.push_back(r); },
                               recorder.stageHandler());
        ADD_FAILURE() << "optimize of an audio-only file succeeded";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::missingInput);
    }
    // The missing video is found during the inspection, before a route is announced, so a caller
    // is never told of a route that does not run.
    EXPECT_TRUE(routes.empty());
    EXPECT_EQ(recorder.stages(), QStringList{QStringLiteral("Inspecting source")});
    // Compares the names in the folder, not just their number, so the source must still be there
    // and no output may have joined it.
    EXPECT_EQ(QDir(QFileInfo(input).path()).entryList(QDir::Files), QStringList{QStringLiteral("song.mp4")});
}
