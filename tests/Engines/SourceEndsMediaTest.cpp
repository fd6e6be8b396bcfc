// test-label: media
// Where a source's picture and sound start and end, as every mode reads them:
// - a subtitle track whose last cue outlasts the picture and sound (the container's length counts
//   it) neither makes the file "cut short" nor lengthens it in a join or any other mode;
// - a transport stream recorded from the middle of a group of pictures (its first pictures
//   cannot be decoded) goes through Smart Optimize as through the other modes, from its first
//   key frame;
// - a clip trimmed from a transport stream (whose seek lands on any packet, not on a key frame)
//   starts moving from the picture of its trim's start, as an MP4 does.

#include "Engines/Join/VideoJoiner.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ProbeSummary.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

using namespace kivo;

namespace {

void runFFmpeg(const QStringList& arguments) {
    const auto result = ChildProcess::run(test::ffmpegPath(), QStringList{"-v", "error", "-y"} + arguments,
                                          std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
}

// Subtitle cues, as SubRip text.
// Two cues, the last at 3-4 s: two seconds past a 2 s clip's picture and sound.
constexpr const char* kLateCue = "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nLate cue\n";
// Closing credits: one cue from 0.5 s, before a 2 s clip's last key frame, to 6 s after its end.
constexpr const char* kCredits = "1\n00:00:00,500 --> 00:00:08,000\nCredits\n";
// One cue on screen from 1.2 s to 5 s, past a 4 s clip's end.
constexpr const char* kLongCue = "1\n00:00:01,200 --> 00:00:05,000\nLong cue\n";

struct SubtitledCase {
    const char* name;   // the file's name
    const char* codec;  // its subtitle codec
    const char* cues = kLateCue;
    // Its tracks carry no DURATION tags (as GStreamer's muxer and mkvmerge without statistics tags
    // write them): the container's length, which counts the last cue, is all the header gives.
    bool untagged = false;
    // Where its data is broken off, in seconds of its picture (a download that stopped); 0: whole.
    double cutAt = 0;
    int gop = 0;  // pictures from one key frame to the next; 0: the encoder's default
    int seconds = 2;
};

const SubtitledCase kSubtitled[] = {
    {"holiday subs.mkv", "srt"},
    {"holiday ass.mkv", "ass"},
    {"holiday subs.mp4", "mov_text"},
    {"credits untagged.mkv", "srt", kCredits, true, 0, 25},
    {"broken off.mkv", "srt", kLongCue, false, 2.6, 25, 4},
    {"broken off untagged.mkv", "srt", kLongCue, true, 2.6, 25, 4},
};

// The byte where the first video packet at or after `seconds` starts.
std::optional<qint64> videoPacketPosition(const QString& file, double seconds) {
    const auto result = ChildProcess::run(test::ffprobePath(),
                                          {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,pos",
                                           "-of", "csv=p=0", file},
                                          std::chrono::minutes(1));
    for (const QString& line : QString::fromUtf8(result.standardOutput).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(',');
        if (fields.size() >= 2 && fields[0].toDouble() >= seconds - 1e-3) return fields[1].toLongLong();
    }
    return std::nullopt;
}

// A 160x120 25 fps H.264 + AAC clip with the row's subtitle track, named as the row says.
// Its Matroska clusters start at key frames: a read from a key frame meets no earlier cue.
QString subtitledClip(const QString& folder, const SubtitledCase& row) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = row.seconds;
    spec.gop = row.gop;
    const QString cues = QDir(folder).filePath(QStringLiteral("cues.srt"));
    test::writeFile(cues, row.cues);
    const QString path = QDir(folder).filePath(QString::fromUtf8(row.name));
    const QString muxed = row.untagged || row.cutAt > 0 ? path + QStringLiteral(".whole.") + QFileInfo(path).suffix() : path;
    runFFmpeg({"-i", test::clip(spec), "-i", cues, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "copy", "-c:s",
               row.codec, muxed});
    if (muxed == path) return path;
    QFile file(muxed);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    if (row.untagged) {
        // The tags keep their place and size under a name no reader takes for a length.
        EXPECT_TRUE(bytes.contains("DURATION"));
        bytes.replace("DURATION", "DURATIOX");
    }
    if (row.cutAt > 0) {
        const std::optional<qint64> cut = videoPacketPosition(muxed, row.cutAt);
        EXPECT_TRUE(cut.has_value());
        bytes.truncate(static_cast<int>(cut.value_or(bytes.size()) + 16));  // inside that packet
        EXPECT_TRUE(bytes.contains("Long cue")) << "the cut must keep the cue it falls inside";
    }
    test::writeFile(path, bytes);
    return path;
}

double formatDuration(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    return root.value("format").toObject().value("duration").toString().toDouble();
}

VideoItem clipItem(const QString& path, double trimStart = 0, std::optional<double> trimEnd = std::nullopt) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0,
                     VideoItem::Rotation::none, std::nullopt, std::nullopt, trimStart, trimEnd);
}

// A join of `clips` into a new folder, with the native route on or off.
QString joinClips(const std::vector<VideoItem>& clips, bool native, test::EngineLog& log) {
    const test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
    const test::ScopedEnv nativeCopy("KIVOVIDEO_NATIVE_AUDIO_COPY", native ? "1" : nullptr);
    const QString target = QDir(test::makeTempFolder(QStringLiteral("joined"))).filePath(QStringLiteral("joined.mp4"));
    const RunEvents events = log.events();
    return VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, target,
                             std::make_shared<JoinCancellationToken>(), events.stage, events.progress);
}

QString routeLine(const test::EngineLog& log) {
    for (const QString& line : log.lines()) {
        if (line.startsWith(QLatin1String("Join route="))) return line;
    }
    return {};
}

}  // namespace

// The container's length counts the last cue (4 s, 8 s); the file's picture and sound end at 2 s:
// no refusal, the asset and the probes give 2 s, and every mode writes 2 s of picture from it,
// whether or not its tracks state their own length.
TEST(SourceEndsMediaTest, SubtitlesPastThePictureNeitherCutShortNorLengthen) {
    test::EngineSetup setup;
    const std::vector<test::EngineCase> engines =
        test::engineCases(setup, {"Optimize", "Full watermark", "Full watermark ffmpeg", "Thumb"});
    for (const SubtitledCase& row : kSubtitled) {
        if (row.cutAt > 0) continue;
        SCOPED_TRACE(row.name);
        const QString source = subtitledClip(test::makeTempFolder(QStringLiteral("subs")), row);
        ASSERT_GT(formatDuration(source), 3.5) << "the container must count the late cue";

        EXPECT_NO_THROW(SourceCompleteness::checkWhole(source));
        EXPECT_NEAR(MediaAsset(source).duration().seconds(), 2.0, 0.1);
        const ProbeResult probed = ProbeResult::decode(test::ffprobeJson(source));
        const std::optional<double> probedLength =
            SourceCompleteness::probedMediaDuration(source, probed, ProbeSummary::mediaDuration(probed));
        ASSERT_TRUE(probedLength.has_value());
        EXPECT_NEAR(*probedLength, 2.0, 0.1);

        for (const test::EngineCase& engine : engines) {
            SCOPED_TRACE(engine.name.toStdString());
            test::EngineLog log;
            try {
                const QString output = engine.run(test::copyToNewFolder(source), log.events());
                ASSERT_TRUE(QFileInfo(output).isFile());
                if (engine.output == test::EngineOutput::movie) {
                    EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), 2.0, 0.1);
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
            }
        }

        // Two of them join as 4 s of picture and sound on the planned routes and the native one.
        for (const bool native : {false, true}) {
            SCOPED_TRACE(native ? "nativejoin" : "join");
            test::EngineLog log;
            const QString copy = test::copyToNewFolder(source);
            try {
                const QString joined = joinClips({clipItem(copy), clipItem(copy)}, native, log);
                EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), 4.0, 0.1);
                EXPECT_NEAR(static_cast<double>(test::decodeVideo(joined).frames.size()), 100, 2);
                const test::DecodedAudio sound = test::decodeAudio(joined);
                EXPECT_GT(test::peak(sound, 0.2, 1.8), 0.05) << "sound of clip 1";
                EXPECT_GT(test::peak(sound, 2.2, 3.8), 0.05) << "sound of clip 2";
                if (native) {
                    EXPECT_EQ(routeLine(log), QStringLiteral("Join route=native writer=single")) << log.tail().toStdString();
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
            }
        }
    }
}

// A 4 s file broken off at 2.6 s inside a cue that runs from 1.2 s to 5 s is refused as cut short, its tracks'
// lengths stated or not: the cue on screen is no picture or sound data. Before any work, in a
// join on the planned routes and the native one, as in the other modes.
TEST(SourceEndsMediaTest, ACutInsideTheLastCueIsRefused) {
    test::EngineSetup setup;
    const std::vector<test::EngineCase> engines = test::engineCases(setup, {"Optimize"});
    for (const SubtitledCase& row : kSubtitled) {
        if (row.cutAt <= 0) continue;
        SCOPED_TRACE(row.name);
        const QString source = subtitledClip(test::makeTempFolder(QStringLiteral("subs-broken")), row);
        const QString refusal =
            QStringLiteral("\u201c%1\u201d is cut short: its data stops at ").arg(QString::fromUtf8(row.name));
        try {
            SourceCompleteness::checkWhole(source);
            ADD_FAILURE() << "passed the check";
        } catch (const std::exception& error) {
            EXPECT_TRUE(describe(error).startsWith(refusal)) << describe(error).toStdString();
        }
        const auto expectRefused = [&](const std::function<QString()>& run, const test::EngineLog& log) {
            try {
                const QString output = run();
                ADD_FAILURE() << "wrote " << output.toStdString() << "\n" << log.tail().toStdString();
            } catch (const std::exception& error) {
                EXPECT_TRUE(describeWithCause(error).contains(refusal)) << describeWithCause(error).toStdString();
            }
        };
        for (const test::EngineCase& engine : engines) {
            SCOPED_TRACE(engine.name.toStdString());
            test::EngineLog log;
            const QString copy = test::copyToNewFolder(source);
            expectRefused([&] { return engine.run(copy, log.events()); }, log);
        }
        for (const bool native : {false, true}) {
            SCOPED_TRACE(native ? "nativejoin" : "join");
            test::EngineLog log;
            const QString copy = test::copyToNewFolder(source);
            expectRefused([&] { return joinClips({clipItem(copy), clipItem(copy)}, native, log); }, log);
        }
    }
}

namespace {

// Another muxer's Matroska file from a clip and its cues, its tracks without DURATION tags.
struct OtherMuxer {
    const char* name;
    const char* program;
    std::function<QStringList(const QString& clip, const QString& cues, const QString& output)> arguments;
};

const OtherMuxer kOtherMuxers[] = {
    {"mkvmerge", "mkvmerge",
     [](const QString& clip, const QString& cues, const QString& output) {
         return QStringList{"-q", "--disable-track-statistics-tags", "-o", output, clip, cues};
     }},
    {"matroskamux", "gst-launch-1.0",
     [](const QString& clip, const QString& cues, const QString& output) {
         return QStringList{"-q", "filesrc", "location=" + clip, "!", "qtdemux", "name=d", "d.video_0", "!", "queue", "!",
                            "matroskamux", "name=m", "!", "filesink", "location=" + output, "d.audio_0", "!", "queue",
                            "!", "aacparse", "!", "m.", "filesrc", "location=" + cues, "!", "subparse", "!", "queue",
                            "!", "m."};
     }},
};

bool hasDurationTags(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    for (const QJsonValue stream : root.value("streams").toArray()) {
        if (stream.toObject().value("tags").toObject().contains("DURATION")) return true;
    }
    return false;
}

}  // namespace

// Files other muxers write without DURATION tags, with closing credits from 0.5 s to 6 s past a
// 2 s clip's end: two of them join as 4 s of picture, and a copy broken off at 0.6 s is refused.
// A muxer whose program is not installed is left out.
TEST(SourceEndsMediaTest, OtherMuxersUntaggedFilesJoinAtTheirLength) {
    const QString folder = test::makeTempFolder(QStringLiteral("other-muxers"));
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.gop = 25;
    const QString cues = QDir(folder).filePath(QStringLiteral("credits.srt"));
    test::writeFile(cues, kCredits);
    int tried = 0;
    for (const OtherMuxer& muxer : kOtherMuxers) {
        SCOPED_TRACE(muxer.name);
        const QString program = QStandardPaths::findExecutable(QString::fromUtf8(muxer.program));
        if (program.isEmpty()) continue;
        ++tried;
        const QString source = QDir(folder).filePath(QString::fromUtf8(muxer.name) + QStringLiteral(" credits.mkv"));
        const auto made = ChildProcess::run(program, muxer.arguments(test::clip(spec), cues, source), std::chrono::minutes(1));
        ASSERT_TRUE(made.status.success()) << made.standardError.toStdString() << made.standardOutput.toStdString();
        ASSERT_GT(formatDuration(source), 3.5) << "the container must count the credits";
        ASSERT_FALSE(hasDurationTags(source));

        EXPECT_NO_THROW(SourceCompleteness::checkWhole(source));
        EXPECT_NEAR(MediaAsset(source).duration().seconds(), 2.0, 0.1);
        test::EngineLog log;
        try {
            const QString joined = joinClips({clipItem(source), clipItem(source)}, false, log);
            EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), 4.0, 0.1);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
        }

        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const std::optional<qint64> cut = videoPacketPosition(source, 0.6);
        ASSERT_TRUE(cut.has_value());
        const QString broken = QDir(folder).filePath(QString::fromUtf8(muxer.name) + QStringLiteral(" broken off.mkv"));
        test::writeFile(broken, file.readAll().left(static_cast<int>(*cut + 16)));
        EXPECT_THROW(SourceCompleteness::checkWhole(broken), std::exception);
    }
    if (tried == 0) GTEST_SKIP() << "neither mkvmerge nor gst-launch-1.0 is installed";
}

// A file cut short whose subtitle track is cut with it is still refused: its header gives 4 s and
// no packet of any track reaches that far.
TEST(SourceEndsMediaTest, ACutShortFileWithSubtitlesIsStillRefused) {
    const QString folder = test::makeTempFolder(QStringLiteral("subs-cut"));
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 4;
    spec.gop = 25;
    const QString cues = QDir(folder).filePath(QStringLiteral("cues.srt"));
    test::writeFile(cues, "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nLate cue\n");
    const QString whole = QDir(folder).filePath(QStringLiteral("whole.mkv"));
    runFFmpeg({"-i", test::clip(spec), "-i", cues, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "copy", "-c:s",
               "srt", whole});
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString cut = QDir(folder).filePath(QStringLiteral("cut.mkv"));
    test::writeFile(cut, bytes.left(bytes.size() / 3));
    try {
        SourceCompleteness::checkWhole(cut);
        ADD_FAILURE() << "a file cut to a third of its data passed";
    } catch (const std::exception& error) {
        EXPECT_TRUE(describe(error).startsWith(QStringLiteral("\u201ccut.mkv\u201d is cut short: its data stops at ")))
            << describe(error).toStdString();
    }
}

namespace {

// Each video packet's time and whether it is a key frame, in the file's order.
std::vector<std::pair<double, bool>> videoPackets(const QString& file) {
    const auto result = ChildProcess::run(test::ffprobePath(),
                                          {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=pts_time,flags", "-of", "csv=p=0", file},
                                          std::chrono::minutes(1));
    std::vector<std::pair<double, bool>> packets;
    for (const QString& line : QString::fromUtf8(result.standardOutput).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(',');
        if (fields.size() >= 2) packets.emplace_back(fields[0].toDouble(), fields[1].startsWith('K'));
    }
    return packets;
}

// The still stretches ffmpeg's freezedetect finds in a file's picture: (start, end) in seconds
// of the file's timeline.
std::vector<std::pair<double, double>> frozenStretches(const QString& file) {
    const auto result = ChildProcess::run(test::ffmpegPath(),
                                          {"-hide_banner", "-i", file, "-map", "0:v:0", "-vf",
                                           "freezedetect=n=0.001:d=0.3", "-f", "null", "-"},
                                          std::chrono::minutes(1));
    std::vector<std::pair<double, double>> stretches;
    const QString text = QString::fromUtf8(result.standardError);
    static const QRegularExpression start(QStringLiteral("freeze_start: ([0-9.]+)"));
    static const QRegularExpression end(QStringLiteral("freeze_end: ([0-9.]+)"));
    auto starts = start.globalMatch(text);
    auto ends = end.globalMatch(text);
    while (starts.hasNext()) {
        const double from = starts.next().captured(1).toDouble();
        const double to = ends.hasNext() ? ends.next().captured(1).toDouble() : 1e9;
        stretches.emplace_back(from, to);
    }
    return stretches;
}

}  // namespace

// A 3 s transport stream (a key frame every second) recorded from 0.5 s on: its first pictures
// lead to a key frame it does not hold. Smart Optimize (force) takes it as the other modes do:
// its pictures from its first key frame on, in their place, and its sound throughout.
TEST(SourceEndsMediaTest, ATransportStreamStartingMidGroupPassesSmartOptimize) {
    const QString folder = test::makeTempFolder(QStringLiteral("mid-gop"));
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 3;
    spec.gop = 25;
    const QString whole = test::transportStreamCopy(test::clip(spec), folder, QStringLiteral("whole.ts"));
    const QString recording = QDir(folder).filePath(QStringLiteral("broadcast capture.ts"));
    // Packets from 0.5 s of its timeline on, whatever frame they start with.
    runFFmpeg({"-i", whole, "-ss", "0.5", "-c", "copy", "-copyinkf", "-f", "mpegts", recording});
    const auto packets = videoPackets(recording);
    ASSERT_FALSE(packets.empty());
    ASSERT_FALSE(packets.front().second) << "the recording must start between key frames";
    double firstKey = 0;
    for (const auto& [time, key] : packets) {
        if (key) {
            firstKey = time;
            break;
        }
    }
    double lastEnd = 0;
    for (const auto& packet : packets) lastEnd = std::max(lastEnd, packet.first + 0.04);
    const double decodable = lastEnd - firstKey;

    test::EngineSetup setup;
    for (const test::EngineCase& engine : test::engineCases(setup, {"Optimize", "Full watermark", "Thumb"})) {
        SCOPED_TRACE(engine.name.toStdString());
        test::EngineLog log;
        try {
            const QString output = engine.run(test::copyToNewFolder(recording), log.events());
            ASSERT_TRUE(QFileInfo(output).isFile());
            if (engine.output != test::EngineOutput::movie) continue;
            // Its pictures from the first key frame on, and its sound throughout.
            EXPECT_GE(test::streamDuration(output, QStringLiteral("video")), decodable - 0.1) << log.tail().toStdString();
            if (engine.name == QLatin1String("Optimize")) {
                // Each picture as it was: the time before the first key frame stays time before
                // the first picture, with its sound.
                EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), decodable, 0.1);
                EXPECT_TRUE(frozenStretches(output).empty());
            }
            const test::DecodedAudio audio = test::decodeAudio(output);
            EXPECT_GT(test::peak(audio, 0.2, lastEnd - packets.front().first - 0.2), 0.05) << "sound";
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
        }
    }
}

// Three 6 s transport streams (a key frame every 2 s, a picture that changes every frame), each
// trimmed to 1.5 s starting between key frames: the joined file lasts 4.5 s, holds no still
// stretch, and each clip's first picture is the one of its trim's start. On the planned route
// and on the native one.
TEST(SourceEndsMediaTest, ATrimmedTransportStreamJoinStartsWithThePictureOfEachTrim) {
    const QString folder = test::makeTempFolder(QStringLiteral("trimmed-ts"));
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 6;
    spec.gop = 50;
    const QString source = test::transportStreamCopy(test::clip(spec), folder, QStringLiteral("camera.ts"));
    const std::vector<std::pair<double, double>> trims{{1.3, 2.8}, {2.5, 4.0}, {3.1, 4.6}};
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "nativejoin" : "join");
        std::vector<VideoItem> clips;
        for (const auto& [from, to] : trims) clips.push_back(clipItem(source, from, to));
        test::EngineLog log;
        QString joined;
        try {
            joined = joinClips(clips, native, log);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
            continue;
        }
        const std::string trace = log.tail(30).toStdString();
        EXPECT_NEAR(test::streamDuration(joined, QStringLiteral("video")), 4.5, 0.15) << trace;
        EXPECT_TRUE(frozenStretches(joined).empty()) << trace;
        const test::DecodedVideo video = test::decodeVideo(joined);
        ASSERT_FALSE(video.frames.empty());
        double start = video.times.front();
        for (const auto& [from, to] : trims) {
            std::size_t frame = 0;
            while (frame + 1 < video.times.size() && video.times[frame] < start - 1e-3) ++frame;
            const QImage& image = video.frames[frame];
            const QRect band(0, image.height() * 7 / 8, image.width(), image.height() / 8);
            EXPECT_NEAR(test::bandTime(image, band, 25, 6), from, 0.09) << "clip trimmed from " << from << " s";
            start += to - from;
        }
    }
}
