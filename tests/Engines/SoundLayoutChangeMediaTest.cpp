// test-label: media
// Sources whose sound changes its layout or rate mid-stream (an MPEG-TS whose sound is two raw
// streams laid end to end: AAC stereo -> 5.1, AAC 5.1 -> stereo, MP2 stereo -> mono, AC-3 stereo
// -> 5.1, AAC 48 -> 44.1 kHz), whole and trimmed, through every join route, the native join,
// Smart Optimize (force) and Full Watermark: nothing crashes, the written file decodes with no
// error, and its sound is heard over every part of every clip (no silence the sources lack); a
// route that would copy such sound re-encodes it, and the native join, which only copies,
// refuses it naming the clip.

#include "Engines/Join/Native/NativeJoinRenderPipeline.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kivo;
using test::SoundChange;

namespace {

// Each part of a changing clip lasts this long: the clips are twice as long.
constexpr double kPartSeconds = 1;

struct Kind {
    const char* name;
    SoundChange change;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all{
        {"AAC stereo to 5.1", SoundChange::aacStereoTo51},   {"AAC 5.1 to stereo", SoundChange::aac51ToStereo},
        {"MP2 stereo to mono", SoundChange::mp2StereoToMono}, {"AC-3 stereo to 5.1", SoundChange::ac3StereoTo51},
        {"AAC 48 to 44.1 kHz", SoundChange::aac48To44},
    };
    return all;
}

const char* kindName(SoundChange change) {
    for (const Kind& kind : kinds()) {
        if (kind.change == change) return kind.name;
    }
    return "?";
}

// What ffmpeg finds wrong with a written file's sound: its decoder errors (any stream), and the
// stretches of silence of a quarter second or more ("silence_start: 2.01").
struct SoundFindings {
    QString decodeErrors;
    QStringList silences;
    std::string text() const {
        return ("errors: " + decodeErrors + " silences: " + silences.join(QStringLiteral(", "))).toStdString();
    }
};

SoundFindings soundFindings(const QString& file) {
    SoundFindings findings;
    const auto decoded = ChildProcess::run(test::ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                                QStringLiteral("error"), QStringLiteral("-i"), file,
                                                                QStringLiteral("-f"), QStringLiteral("null"),
                                                                QStringLiteral("-")});
    findings.decodeErrors = QString::fromUtf8(decoded.standardError).trimmed();
    const auto silent = ChildProcess::run(
        test::ffmpegPath(),
        {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-i"), file,
         QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-af"),
         QStringLiteral("silencedetect=n=-50dB:d=0.25"), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    static const QRegularExpression start(QStringLiteral("silence_start: (\\S+)"));
    for (auto it = start.globalMatch(QString::fromUtf8(silent.standardError)); it.hasNext();) {
        findings.silences << it.next().captured(1);
    }
    return findings;
}

void expectHeardAndDecodable(const QString& file) {
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    ASSERT_FALSE(test::firstStreamJson(file, QStringLiteral("audio")).isEmpty()) << "the file has sound";
    const SoundFindings findings = soundFindings(file);
    EXPECT_TRUE(findings.decodeErrors.isEmpty()) << findings.text();
    EXPECT_TRUE(findings.silences.isEmpty()) << findings.text();
}

VideoItem item(const QString& path, double trimStart = 0, std::optional<double> trimEnd = std::nullopt) {
    const QFileInfo info(path);
    VideoItem clip(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
    clip.duration = 2 * kPartSeconds;
    clip.trimStart = trimStart;
    clip.trimEnd = trimEnd;
    return clip;
}

// A clip like the changing ones (160x120, 25 fps, a key frame every second) with steady sound
// at `sampleRate`, in an MP4.
QString steadyClip(int sampleRate) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1;
    spec.gop = 25;
    spec.sampleRate = sampleRate;
    return test::clip(spec);
}

enum class JoinWay { concatCopy, passthroughExport, trimmedComposition, groupedChunks, native };

struct JoinCase {
    const char* name;
    SoundChange change;
    JoinWay way;
    bool copyPlanned;  // a route that would copy the sound was planned: the trace names the clip
};

// Joins each case's clips and expects the joined file decodable and heard throughout, as long as
// the clips' windows, with nothing else left beside the clips.
void expectJoinsHeard(const std::vector<JoinCase>& cases) {
    const double clipSeconds = 2 * kPartSeconds;
    for (const JoinCase& c : cases) {
        const QString source = test::soundChangeClip(c.change, kPartSeconds);
        ASSERT_FALSE(source.isEmpty());
        SCOPED_TRACE(std::string(kindName(c.change)) + ", " + c.name);
        const QString folder = test::makeTempFolder();
        const QString a = folder + QStringLiteral("/a.ts");
        ASSERT_TRUE(QFile::copy(source, a));
        std::vector<VideoItem> clips;
        double expected = 0;
        if (c.way == JoinWay::trimmedComposition) {
            // Three windows, the first two across the change.
            const QString b = folder + QStringLiteral("/b.ts");
            const QString d = folder + QStringLiteral("/c.ts");
            ASSERT_TRUE(QFile::copy(source, b) && QFile::copy(source, d));
            clips = {item(a, 0.5, 1.75), item(b, 0.25, 1.75), item(d, 1.25)};
            expected = 1.25 + 1.5 + (clipSeconds - 1.25);
        } else if (c.way == JoinWay::groupedChunks) {
            const QString other = folder + QStringLiteral("/other.mp4");
            ASSERT_TRUE(QFile::copy(steadyClip(44100), other));
            clips = {item(a), item(other)};
            clips.back().duration = 1;
            expected = clipSeconds + 1;
        } else {
            const QString b = folder + QStringLiteral("/b.ts");
            ASSERT_TRUE(QFile::copy(source, b));
            clips = {item(a), item(b)};
            expected = 2 * clipSeconds;
        }
        test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", c.way == JoinWay::native ? "1" : nullptr);
        test::ScopedEnv nativeCopy("KIVOVIDEO_NATIVE_AUDIO_COPY", c.way == JoinWay::native ? "1" : nullptr);
        bool copyStopped = false;
        VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute started, bool) {
            if (c.way == JoinWay::passthroughExport && started == VideoJoiner::JoinRoute::concatCopy && !copyStopped) {
                copyStopped = true;
                throw std::runtime_error("route stopped by test");
            }
        });
        test::StageLog log;
        QString joined;
        try {
            joined = VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                                       std::make_shared<JoinCancellationToken>(), log.callback(), {});
        } catch (const std::exception& error) {
            ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
        }
        VideoJoiner::setRouteHookForTesting({});
        if (joined.isEmpty()) continue;
        const std::string trace = log.joined().toStdString();
        expectHeardAndDecodable(joined);
        EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), expected, 0.15) << trace;
        if (c.copyPlanned) {
            // The clip is named where a copy was planned (or the native route turned down).
            EXPECT_TRUE(log.contains(QStringLiteral("Join copy not exact: a.ts (its sound changes: ")) ||
                        log.contains(QStringLiteral("Join route=ffmpeg reason=audio-copy-incompatible")))
                << trace;
        }
        // Only the joined file is new beside the clips.
        QStringList expectedFiles;
        for (const VideoItem& clip : clips) expectedFiles << QFileInfo(clip.url).fileName();
        expectedFiles << QFileInfo(joined).fileName();
        expectedFiles.sort();
        EXPECT_EQ(test::filesIn(folder), expectedFiles) << trace;
    }
}

}  // namespace

TEST(SoundLayoutChangeMediaTest, TheSourceScanFindsEachChangeAndSkipsFixedLayouts) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const QString clip = test::soundChangeClip(kind.change, kPartSeconds);
        ASSERT_FALSE(clip.isEmpty());
        EXPECT_TRUE(SourceSoundLayout::carriedInFrames(clip));
        const auto change = SourceSoundLayout::find(clip);
        ASSERT_TRUE(change);
        EXPECT_NEAR(change->at, kPartSeconds, 0.1);
        EXPECT_NE(change->before, change->after);
        EXPECT_TRUE(change->describe().contains(QStringLiteral(", then "))) << change->describe().toStdString();
        // A window on either side of the change holds one layout.
        EXPECT_FALSE(SourceSoundLayout::find(clip, 0, kPartSeconds - 0.2));
        EXPECT_FALSE(SourceSoundLayout::find(clip, kPartSeconds + 0.3));
    }
    // AAC in MP4 gives its configuration once: not read.
    EXPECT_FALSE(SourceSoundLayout::carriedInFrames(steadyClip(48000)));
    EXPECT_FALSE(SourceSoundLayout::find(steadyClip(48000)));
}

TEST(SoundLayoutChangeMediaTest, JoinRoutesThatWouldCopyReencodeTheChangingSound) {
    // Each route the join plans for such whole clips, the copy stopped, the native join asked for.
    expectJoinsHeard({
        {"concat copy", SoundChange::aacStereoTo51, JoinWay::concatCopy, true},
        {"concat copy", SoundChange::aac48To44, JoinWay::concatCopy, true},
        {"passthrough export (the copy stopped)", SoundChange::aacStereoTo51, JoinWay::passthroughExport, true},
        {"grouped chunks (a clip of another rate)", SoundChange::aacStereoTo51, JoinWay::groupedChunks, true},
        {"native join asked for", SoundChange::aacStereoTo51, JoinWay::native, true},
    });
}

TEST(SoundLayoutChangeMediaTest, TheTrimmedCompositionExportFollowsEachChange) {
    // The kinds whose change crashed the export's sound reader, and AC-3.
    expectJoinsHeard({
        {"composition export (trimmed clips)", SoundChange::aac51ToStereo, JoinWay::trimmedComposition, false},
        {"composition export (trimmed clips)", SoundChange::mp2StereoToMono, JoinWay::trimmedComposition, false},
        {"composition export (trimmed clips)", SoundChange::ac3StereoTo51, JoinWay::trimmedComposition, false},
    });
}

TEST(SoundLayoutChangeMediaTest, TheNativeJoinRefusesToCopyChangingSoundNamingTheClip) {
    const QString folder = test::makeTempFolder();
    const QString steady = folder + QStringLiteral("/steady.mp4");
    const QString changing = folder + QStringLiteral("/talk.ts");
    ASSERT_TRUE(QFile::copy(steadyClip(48000), steady));
    ASSERT_TRUE(QFile::copy(test::soundChangeClip(SoundChange::aacStereoTo51, kPartSeconds), changing));
    NativeJoinRenderPipeline::Configuration configuration;
    configuration.outputURL = folder + QStringLiteral("/joined.mp4");
    configuration.frameRate = 25;
    configuration.bitRate = 1'000'000;
    configuration.codec = Codec::avc1;
    configuration.copyCompatibleAudio = true;
    configuration.renderSize = QSizeF(160, 120);
    NativeJoinSegmentReader::Configuration first;
    first.url = steady;
    NativeJoinSegmentReader::Configuration second;
    second.url = changing;
    second.timelineOffset = MediaTime::fromSeconds(1, 600);
    configuration.clips = {first, second};
    configuration.rotationDegrees = {0, 0};
    try {
        NativeJoinRenderPipeline().render(configuration);
        ADD_FAILURE() << "the changing sound was copied";
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
        const QString text = describeWithCause(error);
        EXPECT_TRUE(text.contains(QStringLiteral("clip 2 \u201ctalk.ts\u201d, audio stream 1: aac stereo 48000 Hz, then "
                                                 "5.1")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("; only AAC stereo 48 kHz sound can be copied"))) << text.toStdString();
    }
    EXPECT_EQ(test::filesIn(folder), (QStringList{QStringLiteral("steady.mp4"), QStringLiteral("talk.ts")}));
}

TEST(SoundLayoutChangeMediaTest, SmartOptimizeAndFullWatermarkKeepEveryPartHeard) {
    enum class Way { optimize, watermark, watermarkByFFmpeg };
    struct Case {
        const char* name;
        SoundChange change;
        Way way;
    };
    // The AAC change is what a route would copy; the 5.1 -> stereo change crashed the decoding
    // routes.
    const Case cases[] = {
        {"Smart Optimize (force)", SoundChange::aacStereoTo51, Way::optimize},
        {"Full Watermark", SoundChange::aac51ToStereo, Way::watermark},
        {"Full Watermark, native route failing", SoundChange::aacStereoTo51, Way::watermarkByFFmpeg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kindName(c.change)) + ", " + c.name);
        const QString input =
            test::copyToNewFolder(test::soundChangeClip(c.change, kPartSeconds), QStringLiteral("clip.ts"));
        QString written;
        try {
            if (c.way == Way::optimize) {
                VideoOptimizer::Settings settings;
                settings.mode = VideoOptimizer::Mode::force;
                settings.preset = VideoOptimizer::QualityPreset::fast;
                settings.outputPolicy = VideoOptimizer::OutputPolicy::copy;
                written = VideoOptimizer::optimize(input, settings, {}).outputURL;
            } else {
                if (c.way == Way::watermarkByFFmpeg) {
                    WatermarkRenderEngine::setNativeRouteHookForTesting([] { throw std::runtime_error("seam"); });
                }
                WatermarkSettings settings;
                settings.logoSourcePath = test::solidLogo({40, 20}, QColor(0, 0, 255, 128));
                written = WatermarkRenderEngine::render(input, settings);
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << describeWithCause(error).toStdString();
        }
        WatermarkRenderEngine::setNativeRouteHookForTesting({});
        if (!written.isEmpty()) expectHeardAndDecodable(written);
    }
}
