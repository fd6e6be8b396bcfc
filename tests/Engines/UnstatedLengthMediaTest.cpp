// test-label: media
// Files whose container states no length, as live recorders and browsers write them (a Matroska or
// WebM segment written to a pipe: no size, no cues, no duration), are as long as their packets
// reach in every mode: joined on every route with a clip that states its length, the output holds
// both; the watermarks (the hidden burst inside the recording), Smart Optimize and the contact
// sheet take their whole length. And a sound that states no length of its own and ends before a
// trimmed window leaves that window silent, as a sound that states its length does.

#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ProbeSummary.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

using namespace kivo;

namespace {

struct Recording {
    const char* name;
    test::LiveRecording kind;
};

const Recording kRecordings[] = {
    {"live Matroska", test::LiveRecording::matroska},
    {"WebM VP8 + Opus", test::LiveRecording::webmVp8},
    {"WebM VP9 + Opus", test::LiveRecording::webmVp9},
};

// The clips the recordings are made from and joined with: 2 s, 25 fps, the fixtures' colour band
// and a 440 Hz tone.
test::ClipSpec smallClip(int sampleRate = 48000) {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.gop = 25;
    spec.sampleRate = sampleRate;
    return spec;
}

// The recording of the row in a folder of its own (the engines write beside their source).
QString recording(const Recording& row) {
    const QString made = test::liveRecording(row.kind, smallClip());
    return made.isEmpty() ? QString() : test::copyToNewFolder(made);
}

std::optional<double> formatDuration(const QString& file) {
    const QJsonObject format = QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("format").toObject();
    if (!format.contains("duration")) return std::nullopt;
    return format.value("duration").toString().toDouble();
}

VideoItem clipItem(const QString& path, double trimStart = 0, std::optional<double> trimEnd = std::nullopt) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0,
                     VideoItem::Rotation::none, std::nullopt, std::nullopt, trimStart, trimEnd);
}

// A join of `clips` into a new folder; the routes it started are added to `started`.
QString joinClips(const std::vector<VideoItem>& clips, bool native, test::EngineLog& log,
                  std::vector<VideoJoiner::JoinRoute>& started) {
    const test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
    const test::ScopedEnv nativeCopy("KIVOVIDEO_NATIVE_AUDIO_COPY", native ? "1" : nullptr);
    VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute route, bool) { started.push_back(route); });
    const QString target = QDir(test::makeTempFolder(QStringLiteral("joined"))).filePath(QStringLiteral("joined.mp4"));
    const RunEvents events = log.events();
    try {
        const QString joined = VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, target,
                                                 std::make_shared<JoinCancellationToken>(), events.stage, events.progress);
        VideoJoiner::setRouteHookForTesting({});
        return joined;
    } catch (...) {
        VideoJoiner::setRouteHookForTesting({});
        throw;
    }
}

// The stretches of a joined file: each clip's kept seconds, in order.
std::vector<double> keptSeconds(const std::vector<VideoItem>& clips, double wholeSeconds) {
    std::vector<double> kept;
    for (const VideoItem& clip : clips) kept.push_back(clip.trimEnd.value_or(wholeSeconds) - clip.trimStart);
    return kept;
}

// Expects `joined` to last the sum of `kept` and to sound in the middle of each clip's stretch.
void expectEveryClipThere(const QString& joined, const std::vector<double>& kept, const std::string& trace) {
    double total = 0;
    for (const double seconds : kept) total += seconds;
    EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), total, 0.1) << trace;
    const test::DecodedAudio sound = test::decodeAudio(joined);
    double start = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_GT(test::peak(sound, start + 0.2, start + kept[i] - 0.2), 0.05) << "sound of clip " << i + 1 << "\n" << trace;
        start += kept[i];
    }
}

// How a join of a recording with the small clip is made to take each route.
struct JoinRouteCase {
    const char* name;
    // The clips, from the recording and the small clip (made at `otherRate`).
    std::function<std::vector<VideoItem>(const QString& recording, const QString& clip)> clips;
    int otherRate = 48000;  // another rate than the recording's: grouped chunks
    bool native = false;
    // The ffmpeg route that writes the file (the native route starts none); none: not asked.
    std::optional<VideoJoiner::JoinRoute> route;
    // Rows only the live Matroska (H.264 + AAC) takes: a stream copy, the native route.
    bool h264Only = false;
};

const JoinRouteCase kJoinRoutes[] = {
    {"copy: recording, recording",
     [](const QString& r, const QString&) { return std::vector<VideoItem>{clipItem(r), clipItem(r)}; }, 48000, false,
     VideoJoiner::JoinRoute::concatCopy, true},
    {"self-join", [](const QString& r, const QString&) { return std::vector<VideoItem>{clipItem(r), clipItem(r)}; },
     48000, false, std::nullopt},
    {"grouped: clip, recording",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(c), clipItem(r)}; }, 44100, false,
     VideoJoiner::JoinRoute::groupedChunks},
    {"grouped: recording, clip",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(r), clipItem(c)}; }, 44100, false,
     VideoJoiner::JoinRoute::groupedChunks},
    {"composition: trimmed clip, recording",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(c, 0.5), clipItem(r)}; }, 48000,
     false, VideoJoiner::JoinRoute::composition},
    {"composition: trimmed recording, clip",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(r, 0.4, 1.6), clipItem(c)}; }, 48000,
     false, VideoJoiner::JoinRoute::composition},
    {"composition: recording trimmed twice",
     [](const QString& r, const QString&) { return std::vector<VideoItem>{clipItem(r, 0.2, 1.4), clipItem(r, 1.0)}; },
     48000, false, VideoJoiner::JoinRoute::composition},
    {"native: clip, recording",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(c), clipItem(r)}; }, 48000, true,
     std::nullopt, true},
    {"native: recording, clip",
     [](const QString& r, const QString& c) { return std::vector<VideoItem>{clipItem(r), clipItem(c)}; }, 48000, true,
     std::nullopt, true},
};

}  // namespace

// What every reader takes for the recording's length: its packets' end, though ffprobe gives none.
TEST(UnstatedLengthMediaTest, ARecordingIsAsLongAsItsPacketsReach) {
    for (const Recording& row : kRecordings) {
        SCOPED_TRACE(row.name);
        const QString source = recording(row);
        ASSERT_FALSE(source.isEmpty());
        ASSERT_FALSE(formatDuration(source).has_value()) << "the container must state no length";
        const std::optional<double> decoded = test::decodedVideoSeconds(source);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_NEAR(*decoded, 2.0, 0.05);

        EXPECT_NEAR(MediaAsset(source).duration().seconds(), 2.0, 0.05);
        const ProbeResult probed = ProbeResult::decode(test::ffprobeJson(source));
        const std::optional<double> length =
            SourceCompleteness::probedMediaDuration(source, probed, ProbeSummary::mediaDuration(probed));
        EXPECT_NEAR(length.value_or(-1), 2.0, 0.05);
        EXPECT_NO_THROW(SourceCompleteness::checkWhole(source));
    }
    // A file that states its length keeps it exactly.
    const QString stated = test::clip(smallClip());
    EXPECT_NEAR(MediaAsset(stated).duration().seconds(), formatDuration(stated).value_or(-1), 1e-6);
}

// Joined with a clip on every route, before it and after it, and with itself: every second of both.
TEST(UnstatedLengthMediaTest, JoinsHoldTheWholeRecordingOnEveryRoute) {
    for (const Recording& row : kRecordings) {
        SCOPED_TRACE(row.name);
        const QString source = recording(row);
        ASSERT_FALSE(source.isEmpty());
        for (const JoinRouteCase& route : kJoinRoutes) {
            if (route.h264Only && row.kind != test::LiveRecording::matroska) continue;
            SCOPED_TRACE(route.name);
            const QString other = test::copyToNewFolder(test::clip(smallClip(route.otherRate)), QStringLiteral("clip.mp4"));
            const std::vector<VideoItem> clips = route.clips(source, other);
            test::EngineLog log;
            std::vector<VideoJoiner::JoinRoute> started;
            try {
                const QString joined = joinClips(clips, route.native, log, started);
                const std::string trace = log.tail(40).toStdString();
                expectEveryClipThere(joined, keptSeconds(clips, 2.0), trace);
                if (route.route) {
                    ASSERT_FALSE(started.empty()) << trace;
                    EXPECT_EQ(started.front(), *route.route) << trace;
                    EXPECT_EQ(started.size(), 1u) << "a route fell back\n" << trace;
                }
                if (route.native) {
                    EXPECT_TRUE(log.lines().contains(QStringLiteral("Join route=native writer=single"))) << trace;
                    EXPECT_TRUE(started.empty()) << "the native route fell back\n" << trace;
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail(40).toStdString();
            }
        }
    }
}

namespace {

// The seconds of the hidden bursts the engine logged ("burst 1: 0.4s - 1.2s").
std::vector<std::pair<double, double>> loggedBursts(const test::EngineLog& log) {
    std::vector<std::pair<double, double>> bursts;
    static const QRegularExpression burst(QStringLiteral("burst \\d+: ([0-9.]+)s - ([0-9.]+)s"));
    for (const QString& line : log.lines()) {
        if (!line.startsWith(QLatin1String("hidden bursts: "))) continue;
        for (auto match = burst.globalMatch(line); match.hasNext();) {
            const auto found = match.next();
            bursts.emplace_back(found.captured(1).toDouble(), found.captured(2).toDouble());
        }
    }
    return bursts;
}

// The colour band of the sheet's first and last cells (the bottom rows of its top-left and
// bottom-right quarters of a 2x2 grid).
std::pair<QColor, QColor> firstAndLastCellBands(const QString& sheet) {
    const QImage image(sheet);
    const int w = image.width();
    const int h = image.height();
    return {image.pixelColor(w / 4, h / 2 - h / 40), image.pixelColor(3 * w / 4, h - h / 40)};
}

}  // namespace

// The modes that read one file take the recording's whole length: the movie they write lasts it,
// the hidden burst lies inside it, the sheet's cells come from across it.
TEST(UnstatedLengthMediaTest, OtherModesTakeTheWholeRecording) {
    test::EngineSetup setup;
    const std::vector<test::EngineCase> engines = test::engineCases(
        setup, {"Optimize", "Full watermark", "Full watermark ffmpeg", "Hidden watermark", "Thumb"});
    for (const Recording& row : kRecordings) {
        SCOPED_TRACE(row.name);
        const QString made = test::liveRecording(row.kind, smallClip());
        ASSERT_FALSE(made.isEmpty());
        for (const test::EngineCase& engine : engines) {
            SCOPED_TRACE(engine.name.toStdString());
            const QString source = test::copyToNewFolder(made);
            test::EngineLog log;
            try {
                const QString output = engine.run(source, log.events());
                ASSERT_TRUE(QFileInfo(output).isFile());
                const std::string trace = log.tail(30).toStdString();
                if (engine.output == test::EngineOutput::movie) {
                    EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), 2.0, 0.1) << trace;
                    const test::DecodedAudio sound = test::decodeAudio(output);
                    EXPECT_GT(test::peak(sound, 0.2, 1.8), 0.05) << trace;
                } else {
                    const auto [first, last] = firstAndLastCellBands(output);
                    EXPECT_GT(test::colorDistance2(first, last), 30 * 30)
                        << "the cells show one moment: " << first.name().toStdString() << " " << last.name().toStdString();
                }
                if (engine.name == QLatin1String("Hidden watermark")) {
                    const auto bursts = loggedBursts(log);
                    ASSERT_FALSE(bursts.empty()) << trace;
                    for (const auto& [from, to] : bursts) {
                        EXPECT_GE(from, 0.0) << trace;
                        EXPECT_LT(from, to) << trace;
                        EXPECT_LE(to, 2.05) << trace;
                    }
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail(30).toStdString();
            }
        }
    }
}

namespace {

// A 10 s picture whose sound ends at 5 s, its tracks stating no length of their own, as another
// muxer writes it; none when the muxer is not installed.
struct EarlySoundEnd {
    const char* name;
    const char* program;
    std::function<QString(const QString& program, const QString& folder)> make;
};

const EarlySoundEnd kEarlySoundEnds[] = {
    {"mkvmerge, no statistics tags", "mkvmerge",
     [](const QString& program, const QString& folder) {
         test::ClipSpec spec = smallClip();
         spec.seconds = 10;
         spec.audioSeconds = 5;
         const QString made = QDir(folder).filePath(QStringLiteral("a.mkv"));
         const auto run = ChildProcess::run(program, {"-q", "--disable-track-statistics-tags", "-o", made, test::clip(spec)},
                                            std::chrono::minutes(1));
         return run.status.success() ? made : QString();
     }},
    {"GStreamer avimux", "gst-launch-1.0",
     [](const QString& program, const QString& folder) {
         const QString made = QDir(folder).filePath(QStringLiteral("a.avi"));
         const QStringList pipeline =
             QStringLiteral("-q avimux name=m ! filesink location=%1 "
                            "videotestsrc num-buffers=250 ! video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! m. "
                            "audiotestsrc freq=440 samplesperbuffer=1920 num-buffers=125 ! "
                            "audio/x-raw,format=S16LE,rate=48000,channels=2 ! m.")
                 .arg(made)
                 .split(QLatin1Char(' '));
         const auto run = ChildProcess::run(program, pipeline, std::chrono::minutes(1));
         return run.status.success() ? made : QString();
     }},
    {"MP4 (states its sound's length)", nullptr,
     [](const QString&, const QString& folder) {
         test::ClipSpec spec = smallClip();
         spec.seconds = 10;
         spec.audioSeconds = 5;
         return test::copyInto(folder, QStringLiteral("a.mp4"), test::clip(spec));
     }},
};

}  // namespace

// Trimmed twice to 6-8 s, past the sound's end at 5 s: joined, 4 s of picture over silence.
TEST(UnstatedLengthMediaTest, AWindowPastTheSoundsOwnEndIsSilent) {
    int tried = 0;
    for (const EarlySoundEnd& row : kEarlySoundEnds) {
        SCOPED_TRACE(row.name);
        const QString program = row.program ? QStandardPaths::findExecutable(QString::fromUtf8(row.program)) : QString();
        if (row.program && program.isEmpty()) continue;  // that muxer is not installed here
        ++tried;
        const QString source = row.make(program, test::makeTempFolder(QStringLiteral("early-sound")));
        ASSERT_FALSE(source.isEmpty());
        if (row.program) {
            ASSERT_LE(test::streamDuration(source, QStringLiteral("audio")), 0.0) << "the sound must state no length";
        }
        test::EngineLog log;
        std::vector<VideoJoiner::JoinRoute> started;
        try {
            const QString joined = joinClips({clipItem(source, 6, 8), clipItem(source, 6, 8)}, false, log, started);
            const std::string trace = log.tail(40).toStdString();
            EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), 4.0, 0.1) << trace;
            EXPECT_GE(test::decodeVideo(joined).frames.size(), 95u) << trace;
            // Nothing is heard; a sound track, where the route writes one, lasts the picture.
            if (!test::soundTracks(joined).empty()) {
                const test::DecodedAudio sound = test::decodeAudio(joined);
                EXPECT_NEAR(static_cast<double>(sound.samples.size()) / std::max(sound.sampleRate, 1), 4.0, 0.15) << trace;
                EXPECT_LT(test::peak(sound, 0, 4), 0.01) << trace;
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail(40).toStdString();
        }
    }
    EXPECT_GE(tried, 1);
}

// A sheet of a long recording costs about what the sheet of the same content as MP4 costs: its
// grabs seek where its demuxer's index, which knows only the key frames read so far, cannot tell
// that no key frame lies between, instead of decoding every picture up to the next time.
TEST(UnstatedLengthMediaTest, ASheetOfARecordingDecodesAboutWhatItsMp4TwinDoes) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 96;
    spec.seconds = 60;
    spec.gop = 50;  // a key frame every 2 s, as cameras write them
    const QString mp4 = test::copyToNewFolder(test::clip(spec));
    const QString made = test::liveRecording(test::LiveRecording::matroska, spec);
    ASSERT_FALSE(made.isEmpty());
    const QString live = test::copyToNewFolder(made);
    ASSERT_FALSE(formatDuration(live).has_value()) << "the container must state no length";
    const auto picturesDecoded = [](const QString& source) {
        const std::uint64_t before = ImageGenerator::decodedPictures();
        const QString sheet = VideoThumbExporter::exportSheet(source);
        EXPECT_TRUE(QFileInfo(sheet).isFile());
        return ImageGenerator::decodedPictures() - before;
    };
    const std::uint64_t twin = picturesDecoded(mp4);
    const std::uint64_t recording = picturesDecoded(live);
    const std::uint64_t whole = 60 * 25;
    ASSERT_GT(twin, 0u);
    EXPECT_LT(twin, whole / 3) << "the MP4 is sought, not decoded whole";
    // The recording's grabs past what its index knows take the picture shown at each time,
    // decoded from the key frame before it (no picture skipped), where the MP4's take the nearest
    // one met on the way: somewhat more, never the file.
    EXPECT_LE(recording, twin * 5 / 2) << "MP4 " << twin << ", recording " << recording;
    EXPECT_LT(recording, whole / 2) << "MP4 " << twin << ", recording " << recording;
}
