// test-label: media
// A clip with two sound tracks (English, not default, 440 Hz; German, default, 880 Hz) through
// each mode that writes a new file, on each of its routes: the output keeps both tracks in their
// order with their languages and default flag, and each track's own tone is heard over its whole
// length (a track that ends early to its own end, and not after it).

#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncodePreset.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "BrandingRoutes.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

using namespace kivo;

namespace {

// The fixture's tracks as a player lists them, and the tone each plays.
const std::vector<test::SoundTrackFacts> kBothTracks{{QStringLiteral("eng"), false}, {QStringLiteral("deu"), true}};
const std::vector<double> kBothTones{440, 880};

// `firstTrackSeconds` >= 0: the English track ends then, the German one lasts the whole clip.
QString twoTrackClip(double seconds, double firstTrackSeconds, bool bFrames) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = seconds;
    spec.gop = 25;
    spec.twoSoundTracks = true;
    spec.firstSoundTrackSeconds = firstTrackSeconds;
    spec.bFrames = bFrames;
    return test::clip(spec);
}

// Each track of `file` plays its own tone, loud, in every third of [0, its end) (a little spared
// at the ends, where the encoder primes and pads), and nothing from its end to the file's
// `seconds` (silence, or no sound at all).
void expectTonesThroughout(const QString& file, const std::vector<double>& tones, const std::vector<double>& ends,
                           double seconds) {
    const double edge = 0.1;
    for (int track = 0; track < static_cast<int>(tones.size()); ++track) {
        const double end = ends[track];
        const double step = (end - 2 * edge) / 3;
        for (int part = 0; part < 3; ++part) {
            const double from = edge + part * step;
            const test::Tone tone = test::toneOf(file, track, from, from + step);
            EXPECT_NEAR(tone.frequency, tones[track], tones[track] * 0.05) << "track " << track << " at " << from << " s";
            EXPECT_GT(tone.peak, 0.1) << "track " << track << " at " << from << " s";
        }
        if (end < seconds - 3 * edge) {
            const test::Tone after = test::toneOf(file, track, end + edge, seconds - edge);
            EXPECT_LT(after.peak, 0.01) << "track " << track << " after its end at " << end << " s";
        }
    }
}

bool sameTracks(const std::vector<test::SoundTrackFacts>& a, const std::vector<test::SoundTrackFacts>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].language != b[i].language || a[i].isDefault != b[i].isDefault) return false;
    }
    return true;
}

std::string describeTracks(const std::vector<test::SoundTrackFacts>& tracks) {
    QStringList parts;
    for (const auto& track : tracks) {
        parts << track.language + (track.isDefault ? QStringLiteral(" default") : QString());
    }
    return parts.join(QStringLiteral(", ")).toStdString();
}

struct Case {
    const char* name;
    double sourceSeconds;
    double outputSeconds;
    bool nativeFails;  // the in-process route stopped: the mode's ffmpeg route writes the file
    std::function<QString(const QString&)> run;
    double firstTrackSeconds = -1;  // >= 0: the source's first sound track ends then
    bool bFrames = true;     // false: a source without B-frames, whose middle Intro/Outro copies exactly
};

// Runs each case on a copy of the two-track clip and checks the tracks it wrote and their tones.
void expectKept(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = twoTrackClip(c.sourceSeconds, c.firstTrackSeconds, c.bFrames);
        ASSERT_FALSE(source.isEmpty());
        const QString input = test::copyToNewFolder(source, QStringLiteral("clip.mp4"));
        const QString written =
            test::writtenOnRoutes(c.nativeFails, [&] { return c.run(input); }, [] { return QString(); });
        if (written.isEmpty()) continue;
        ASSERT_TRUE(QFileInfo::exists(written)) << written.toStdString();
        const auto tracks = test::soundTracks(written);
        EXPECT_TRUE(sameTracks(tracks, kBothTracks)) << describeTracks(tracks);
        if (tracks.size() == kBothTracks.size()) {
            const double firstEnd = c.firstTrackSeconds < 0 ? c.outputSeconds : std::min(c.firstTrackSeconds, c.outputSeconds);
            expectTonesThroughout(written, kBothTones, {firstEnd, c.outputSeconds}, c.outputSeconds);
        }
    }
}

QString optimize(const QString& input) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    return VideoOptimizer::optimize(input, settings, {}).outputURL;
}

std::function<QString(const QString&)> watermark(WatermarkMode mode) {
    return [mode](const QString& input) { return WatermarkRenderEngine::render(input, test::watermarkSettings(mode)); };
}

std::function<QString(const QString&)> cut(double seconds) {
    return [seconds](const QString& input) { return VideoCutter::cut(input, {seconds}); };
}

std::function<QString(const QString&)> encode(VideoEncodePreset preset) {
    return [preset](const QString& input) { return VideoEncoder::encode(input, {preset}); };
}

// Intro/Outro, expecting the route `method` ("segment-copy") to write the file.
std::function<QString(const QString&)> introOutro(const char* method) {
    return [method](const QString& input) {
        const IntroOutroOverlayResult result = IntroOutroOverlayEngine::process(input, test::introOutroSettings());
        EXPECT_EQ(result.method.toStdString(), method);
        return result.outputURL;
    };
}

}  // namespace

// Each track read to its own end: one that ends early neither shortens nor silences the other.
TEST(KeptSoundTracksMediaTest, CutAndEncodeKeepEveryTrack) {
    expectKept({
        {"Cut (1.5 s)", 2, 1.5, false, cut(1.5)},
        {"Cut (20 s, the whole clip)", 2, 2, false, cut(20)},
        {"Encode Fast", 2, 2, false, encode(VideoEncodePreset::fast)},
        {"Encode Balanced", 2, 2, false, encode(VideoEncodePreset::balanced)},
        {"Encode High", 2, 2, false, encode(VideoEncodePreset::high)},
        {"Cut (1.5 s), first track 1 s", 2, 1.5, false, cut(1.5), 1},
        {"Cut (20 s), first track 1 s", 2, 2, false, cut(20), 1},
        {"Encode Fast, first track 1 s", 2, 2, false, encode(VideoEncodePreset::fast), 1},
        {"Encode Balanced, first track 1 s", 2, 2, false, encode(VideoEncodePreset::balanced), 1},
        {"Encode High, first track 1 s", 2, 2, false, encode(VideoEncodePreset::high), 1},
    });
}

// A clip that fits its plan would pass through an export of one track: it is transcoded instead.
TEST(KeptSoundTracksMediaTest, SmartOptimizeKeepsEveryTrackOnBothTranscodes) {
    expectKept({
        {"Smart Optimize (force), native transcode", 2, 2, false, optimize},
        {"Smart Optimize (force), ffmpeg transcode", 2, 2, true, optimize},
    });
}

TEST(KeptSoundTracksMediaTest, WatermarkKeepsEveryTrackOnEachRoute) {
    expectKept({
        {"Full Watermark, native route", 2, 2, false, watermark(WatermarkMode::full)},
        {"Full Watermark, ffmpeg route", 2, 2, true, watermark(WatermarkMode::full)},
        {"Hidden Watermark", 2, 2, false, watermark(WatermarkMode::hidden)},
        {"Hidden Watermark, native route failing", 2, 2, true, watermark(WatermarkMode::hidden)},
    });
}

TEST(KeptSoundTracksMediaTest, IntroOutroKeepsEveryTrackOnEachRoute) {
    expectKept({
        {"Intro/Outro, native route", 2, 2, false, introOutro("native-single-pass")},
        {"Intro/Outro, full encode", 2, 2, true, introOutro("full-encode")},
        // A long clip whose middle copies exactly: the pieces join at the source's frame rate.
        {"Intro/Outro, segment copy (a long clip)", 13, 13, true, introOutro("segment-copy"), -1, false},
    });
}

namespace {

// A small clip (160x120, a key frame a second) that fits Smart Optimize's plan: passed through.
QString fittingClip(double seconds) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = seconds;
    spec.gop = 25;
    return test::clip(spec);
}

// Smart Optimize (force, fast preset) of `input`, its stage and log lines added to `stages`.
VideoOptimizer::Result optimizeForced(const QString& input, QStringList& stages) {
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::force;
    settings.preset = VideoOptimizer::QualityPreset::fast;
    RunEvents events;
    events.stage = [&](const QString& line) { stages << line; };
    events.log = [&](const QString& line) { stages << line; };
    return VideoOptimizer::optimize(input, settings, events);
}

}  // namespace

// A clip that fits Smart Optimize's plan is passed through as it is: its sound keeps its language.
TEST(KeptSoundTracksMediaTest, SmartOptimizePassThroughKeepsTheLanguage) {
    const QString plain = fittingClip(2);
    ASSERT_FALSE(plain.isEmpty());
    const QString input = QDir(test::makeTempFolder(QStringLiteral("tagged"))).filePath(QStringLiteral("talk.mp4"));
    const ChildProcess::Output tagged = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), plain, QStringLiteral("-map"),
                             QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-metadata:s:a:0"),
                             QStringLiteral("language=eng"), input},
        std::chrono::minutes(1));
    ASSERT_TRUE(tagged.status.success()) << tagged.standardError.toStdString();

    QStringList stages;
    const VideoOptimizer::Result result = optimizeForced(input, stages);
    EXPECT_TRUE(stages.join('\n').contains(QStringLiteral("Passthrough export"))) << stages.join('\n').toStdString();
    const auto tracks = test::soundTracks(result.outputURL);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks.front().language.toStdString(), "eng");
}

namespace {

// Where the file's sound packets end, in seconds from the file's start: the last one's time plus
// its length (what a player plays), not the length its stream states.
double soundPacketsEnd(const QString& path) {
    const ChildProcess::Output probed = ChildProcess::run(
        test::ffprobePath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                              QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                              QStringLiteral("packet=pts_time,duration_time:format=start_time"), QStringLiteral("-of"),
                              QStringLiteral("csv=p=0"), path},
        std::chrono::minutes(1));
    EXPECT_TRUE(probed.status.success()) << probed.standardError.toStdString();
    double end = 0;
    double start = 0;
    for (const QString& line : QString::fromUtf8(probed.standardOutput).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.trimmed().split(',');
        if (fields.size() == 2) {
            end = std::max(end, fields[0].toDouble() + fields[1].toDouble());
        } else if (fields.size() == 1) {
            start = fields[0].toDouble();
        }
    }
    return end - start;
}

}  // namespace

// A transport stream's sound states the start of its last packet group (several AAC frames in
// one) as its length, a tenth of a second before its packets end: Smart Optimize's pass-through
// keeps the sound to where its packets end, under the picture's last frames.
TEST(KeptSoundTracksMediaTest, SmartOptimizePassThroughKeepsATransportStreamsSoundToItsEnd) {
    const QString plain = fittingClip(3);
    ASSERT_FALSE(plain.isEmpty());
    const QString input = test::transportStreamCopy(plain, test::makeTempFolder(QStringLiteral("ts-sound")),
                                                    QStringLiteral("broadcast.ts"));
    const double packetsEnd = soundPacketsEnd(input);
    // The fixture shows the fault: its sound states less than its packets hold.
    ASSERT_LT(test::streamDuration(input, QStringLiteral("audio")), packetsEnd - 0.05);

    QStringList stages;
    const VideoOptimizer::Result result = optimizeForced(input, stages);
    const std::string trace = stages.join('\n').toStdString();
    ASSERT_TRUE(stages.join('\n').contains(QStringLiteral("Passthrough export"))) << trace;
    EXPECT_NEAR(soundPacketsEnd(result.outputURL), packetsEnd, 0.025) << trace;
    EXPECT_NEAR(test::streamDuration(result.outputURL, QStringLiteral("audio")), packetsEnd, 0.025) << trace;
    // Heard to its end, under the picture's last tenth of a second too.
    const test::DecodedAudio audio = test::decodeAudio(result.outputURL);
    EXPECT_GT(test::peak(audio, packetsEnd - 0.12, packetsEnd - 0.03), 0.05) << trace;
}
