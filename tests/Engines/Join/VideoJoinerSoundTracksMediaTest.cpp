// test-label: media
// The sound tracks a join writes: every route (the copy and its pass-through fallback, the
// trimmed composition export, the native route, the grouped chunks) keeps every track of its
// clips with its language and default flag, also where a track is PCM, which MP4 cannot hold as
// it is; and every kept track is heard, each clip's own sound on it, over the whole joined file. The joined file's played track
// carries every clip's played track on every route, further tracks matched by language; clips
// whose tracks differ in order are not copied as one; subtitles MP4 cannot hold never cost the
// copy a sound track; a track shorter than its picture in its clip passes the copy's check. A
// trimmed AVI whose PCM sound the container gives no times for is heard from its trim's start too.

#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

struct Trim {
    double start = 0;
    std::optional<double> end;
};

VideoItem item(const QString& path, int index, Trim trim = {}) {
    return test::joinClip(path, index, trim.start, trim.end);
}

struct Joined {
    QString path;
    QString trace;
};

// Joins the clips on the route the join picks (the native one when asked); none when it failed.
std::optional<Joined> joinClips(const std::vector<VideoItem>& clips, bool native) {
    test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
    test::ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", native ? "1" : nullptr);
    QStringList stages;
    const QString target = QDir(test::makeTempFolder(QStringLiteral("sound"))).filePath(QStringLiteral("joined.mp4"));
    try {
        const QString output = join(clips, LayoutMode::automatic, std::nullopt, target,
                                    std::make_shared<JoinCancellationToken>(), [&](const QString& line) { stages << line; });
        return Joined{output, stages.join('\n')};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << error.what() << "\n" << stages.join('\n').toStdString();
        return std::nullopt;
    }
}

// Expects the track to play `hertz` over the whole file, half a second at a time.
void expectHeardThroughout(const QString& path, int track, double hertz, double seconds, const std::string& trace) {
    for (double from = 0.05; from + 0.3 < seconds - 0.05; from += 0.5) {
        const double to = std::min(from + 0.5, seconds - 0.1);
        const test::Tone tone = test::toneOf(path, track, from, to);
        EXPECT_GT(tone.peak, 0.05) << "track " << track << " silent over " << from << "-" << to << " s\n" << trace;
        EXPECT_NEAR(tone.frequency, hertz, 0.08 * hertz)
            << "track " << track << " over " << from << "-" << to << " s\n" << trace;
    }
}

}  // namespace

namespace {

// An AVI as GStreamer's avimux writes it: MJPEG pictures and PCM sound (a 440 Hz tone) whose
// chunks carry no times, so that its sound has no duration and cannot be sought by time. Made
// here when GStreamer's tools are installed; else the copy kept beside this test (made with
// tests/Engines/Join/avimux-pcm.avi.txt's command).
QString avimuxClip() {
    const QString made = QDir(test::makeTempFolder(QStringLiteral("avimux"))).filePath(QStringLiteral("avimux.avi"));
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (!launcher.isEmpty()) {
        const QStringList pipeline = QStringLiteral(
            "-q avimux name=m ! filesink location=%1 "
            "videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! m. "
            "audiotestsrc freq=440 samplesperbuffer=1920 num-buffers=50 ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=2 ! m.")
                                         .arg(made)
                                         .split(QLatin1Char(' '));
        const auto run = ChildProcess::run(launcher, pipeline, std::chrono::minutes(1));
        if (run.status.success() && QFileInfo(made).size() > 0) return made;
    }
    // The kept copy, found from this file's place (a compiler run in the build folder may name it
    // relative to that).
    const QString kept =
        QFileInfo(QDir(QStringLiteral(KIVO_TEST_BINARY_DIR)).absoluteFilePath(QStringLiteral(__FILE__)))
            .dir()
            .filePath(QStringLiteral("avimux-pcm.avi"));
    return QFile::exists(kept) ? kept : QString();
}

}  // namespace

TEST(VideoJoinerSoundTracks, TrimmedAviWithUntimedPcmSoundIsHeardFromItsTrim) {
    const QString avi = avimuxClip();
    ASSERT_FALSE(avi.isEmpty()) << "no GStreamer avimux and no kept AVI";
    // Its sound has no duration: the fault shows only with such a file.
    EXPECT_LE(test::streamDuration(avi, QStringLiteral("audio")), 0.0);

    const std::vector<VideoItem> clips{item(avi, 0, {0.4, 1.4}), item(avi, 1, {0.6, 1.8})};
    const std::optional<Joined> joined = joinClips(clips, false);
    ASSERT_TRUE(joined);
    const std::string trace = joined->trace.toStdString();
    const double seconds = test::streamDuration(joined->path, QStringLiteral("video"));
    EXPECT_NEAR(seconds, 2.2, 0.15) << trace;
    ASSERT_EQ(test::soundTracks(joined->path).size(), 1u) << trace;
    expectHeardThroughout(joined->path, 0, 440, seconds, trace);
}

namespace {

// Makes `name` in `folder` with ffmpeg from `arguments` (everything before the output path);
// empty when ffmpeg fails.
QString derived(const QString& folder, const QString& name, QStringList arguments) {
    const QString path = QDir(folder).filePath(name);
    arguments.prepend(QStringLiteral("error"));
    arguments.prepend(QStringLiteral("-v"));
    arguments << QStringLiteral("-y") << path;
    const auto run = ChildProcess::run(test::ffmpegPath(), arguments, std::chrono::minutes(1));
    if (!run.status.success() || !QFileInfo(path).isFile()) {
        ADD_FAILURE() << "cannot make " << name.toStdString() << ": " << run.standardError.toStdString();
        return {};
    }
    return path;
}

// The clips of the table, made once per test process from the generated two-track clip (1.5 s,
// 320x180, English 440 Hz not default, German 880 Hz default).
struct SoundClips {
    QString twoTracks;
    QString srtRip;         // an MKV: H.264, the two tracks, SRT subtitles
    QString assRip;         // the same with ASS subtitles
    QString germanFirst;    // the two tracks the other way round: German (default) first
    QString shortSecond;    // English (default) whole, German (not default) ending at 0.6 s
    QString shortSecondMkv; // the same in Matroska: the tracks' lengths only in DURATION tags
    QString oneTrack;       // 256x144, one 440 Hz track: another size than the others
    QString captioned;      // a MOV of the one-track clip with CEA-608 captions ("Hello" 0.165-1.33 s)
    QString captionedLong;  // the same with "Hello" 1.0-2.2 s, its track past the 1.5 s picture
};

const SoundClips& soundClips() {
    static const SoundClips clips = [] {
        SoundClips made;
        test::ClipSpec spec;
        spec.width = 320;
        spec.height = 180;
        spec.seconds = 1.5;
        spec.twoSoundTracks = true;
        made.twoTracks = test::clip(spec);
        test::ClipSpec single;
        single.width = 256;
        single.height = 144;
        single.seconds = 1.5;
        made.oneTrack = test::clip(single);
        if (made.twoTracks.isEmpty()) return made;

        const QString folder = test::makeTempFolder(QStringLiteral("soundclips"));
        const QString srt = QDir(folder).filePath(QStringLiteral("cues.srt"));
        test::writeFile(srt, "1\n00:00:00,100 --> 00:00:00,800\nHello\n\n2\n00:00:00,900 --> 00:00:01,400\nWorld\n");
        const QStringList rip{QStringLiteral("-i"), made.twoTracks, QStringLiteral("-i"), srt, QStringLiteral("-map"),
                              QStringLiteral("0:v"), QStringLiteral("-map"), QStringLiteral("0:a"),
                              QStringLiteral("-map"), QStringLiteral("1"), QStringLiteral("-c"), QStringLiteral("copy")};
        made.srtRip = derived(folder, QStringLiteral("rip srt.mkv"), rip + QStringList{"-c:s", "srt"});
        made.assRip = derived(folder, QStringLiteral("rip ass.mkv"), rip + QStringList{"-c:s", "ass"});
        made.germanFirst = derived(folder, QStringLiteral("german first.mp4"),
                                   {"-i", made.twoTracks, "-map", "0:v", "-map", "0:a:1", "-map", "0:a:0", "-c", "copy",
                                    "-disposition:a:0", "default", "-disposition:a:1", "0"});
        made.shortSecond = derived(folder, QStringLiteral("short second.mp4"),
                                   {"-i", made.twoTracks, "-t", "0.6", "-i", made.twoTracks, "-map", "0:v", "-map",
                                    "0:a:0", "-map", "1:a:1", "-c", "copy", "-disposition:a:0", "default",
                                    "-disposition:a:1", "0"});
        if (!made.shortSecond.isEmpty()) {
            made.shortSecondMkv = derived(folder, QStringLiteral("short second.mkv"),
                                          {"-i", made.shortSecond, "-map", "0", "-c", "copy"});
        }
        // Line-21 captions in a MOV (an eia_608 track, "c608"): pop-on "Hello" shown at frame 5
        // (0.165 s) and cleared at 1.33 s, as byte pairs with odd parity. The clear is the
        // track's last sample: the MOV writer stores it with no length, at the very end of the
        // track's edit, where libavformat's reader leaves it out.
        const auto captioned = [&](const QString& name, const char* shown, const char* cleared) {
            const QString scc = QDir(folder).filePath(name + QStringLiteral(".scc"));
            test::writeFile(scc, QByteArray("Scenario_SCC V1.0\n\n") + shown +
                                     "\t9420 9420 94ae 94ae 9452 9452 97a2 97a2 c8e5 ecec ef80 942c 942c 942f 942f\n\n" +
                                     cleared + "\t942c 942c\n\n");
            return derived(folder, name + QStringLiteral(".mov"),
                           {"-i", made.oneTrack, "-f", "scc", "-i", scc, "-map", "0:v", "-map", "0:a", "-map", "1", "-c",
                            "copy"});
        };
        made.captioned = captioned(QStringLiteral("captioned"), "00:00:00:05", "00:00:01:10");
        made.captionedLong = captioned(QStringLiteral("captioned long"), "00:00:01:00", "00:00:02:06");
        return made;
    }();
    return clips;
}

// The file's streams of `type` as ffprobe reports them.
QJsonArray streamsOfType(const QString& path, const QString& type) {
    QJsonArray kept;
    const QJsonArray streams = QJsonDocument::fromJson(test::ffprobeJson(path)).object().value("streams").toArray();
    for (const QJsonValue& stream : streams) {
        if (stream.toObject().value("codec_type").toString() == type) kept.append(stream);
    }
    return kept;
}

// What one joined track plays under one clip: a tone of `hertz` (0: silence) from the clip's
// start for `seconds` (the clip's length when 0), silence after that.
struct Heard {
    double hertz;
    double seconds = 0;
};

struct JoinedTrack {
    const char* language;
    bool isDefault;
    std::vector<Heard> underClip;  // one per clip, in join order
};

// A cue as a player shows it: from `start` to `end` (seconds).
struct Cue {
    double start;
    double end;
};

// The cues of the file's first subtitle track as a player shows them, in order.
std::vector<Cue> cuesOf(const QString& path) {
    std::vector<Cue> cues;
    static const QRegularExpression line(
        QStringLiteral("(\\d+):(\\d+):(\\d+),(\\d+) --> (\\d+):(\\d+):(\\d+),(\\d+)"));
    const auto seconds = [](const QRegularExpressionMatch& m, int first) {
        return m.captured(first).toInt() * 3600.0 + m.captured(first + 1).toInt() * 60.0 +
               m.captured(first + 2).toInt() + m.captured(first + 3).toInt() / 1000.0;
    };
    for (auto it = line.globalMatch(test::subtitleText(path)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        cues.push_back({seconds(m, 1), seconds(m, 5)});
    }
    return cues;
}

// The time the file's picture starts at (its first shown picture's).
double pictureStart(const QString& path) {
    const QJsonArray video = streamsOfType(path, QStringLiteral("video"));
    return video.isEmpty() ? 0 : video[0].toObject().value("start_time").toString().toDouble();
}

struct SoundRow {
    const char* name;
    std::vector<QString> clips;
    std::vector<JoinRoute> routes;  // every route that started, in order
    std::vector<JoinedTrack> tracks;
    const char* subtitles;          // the joined file's subtitle codec; empty: none
    QStringList traceLines;         // lines the trace holds
    const char* cueText = "";       // the text the joined subtitles show once per clip; empty: not checked
    std::vector<Cue> cues = {};     // the cues each clip shows, at its times in the clip; empty: not checked
};

// test::toneOf as a player hears it: the track's sound placed by its timestamps, a gap between
// its packets (a clip whose track ended early, copied) heard as silence.
test::Tone toneOnTimeline(const QString& path, int track, double from, double to) {
    constexpr int rate = 48000;
    const auto output = ChildProcess::run(
        test::ffmpegPath(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
         QStringLiteral("0:a:%1").arg(track), QStringLiteral("-af"), QStringLiteral("aresample=async=1:first_pts=0"),
         QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"), QString::number(rate), QStringLiteral("-f"),
         QStringLiteral("f32le"), QStringLiteral("-")},
        std::chrono::minutes(2));
    if (!output.status.success()) {
        ADD_FAILURE() << "cannot decode sound track " << track << " of " << qPrintable(path);
        return {};
    }
    const auto* samples = reinterpret_cast<const float*>(output.standardOutput.constData());
    const auto count = static_cast<std::size_t>(output.standardOutput.size()) / sizeof(float);
    const auto begin = std::min(count, static_cast<std::size_t>(std::max(0.0, from * rate)));
    const auto end = std::min(count, static_cast<std::size_t>(std::max(0.0, to * rate)));
    test::Tone tone;
    if (end <= begin + 1) return tone;
    int crossings = 0;
    for (std::size_t i = begin; i < end; ++i) {
        tone.peak = std::max(tone.peak, static_cast<double>(std::abs(samples[i])));
        if (i > begin && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    if (tone.peak < 0.001) return {0, tone.peak};
    tone.frequency = crossings / 2.0 / (static_cast<double>(end - begin) / rate);
    return tone;
}

void expectHeard(const QString& path, int track, double clipStart, double clipSeconds, const Heard& heard,
                 const std::string& trace) {
    const double heardFor = heard.seconds > 0 ? heard.seconds : clipSeconds;
    const double from = clipStart + 0.1;
    const double to = clipStart + std::min(heardFor, clipSeconds) - 0.1;
    const test::Tone tone = toneOnTimeline(path, track, from, to);
    if (heard.hertz > 0) {
        EXPECT_GT(tone.peak, 0.05) << "track " << track << " silent over " << from << "-" << to << " s\n" << trace;
        EXPECT_NEAR(tone.frequency, heard.hertz, 0.08 * heard.hertz)
            << "track " << track << " over " << from << "-" << to << " s\n" << trace;
    } else {
        EXPECT_LT(tone.peak, 0.01) << "track " << track << " not silent over " << from << "-" << to << " s\n" << trace;
    }
    if (heardFor + 0.3 < clipSeconds) {
        // After its own end the track is silent under this clip.
        const test::Tone after = toneOnTimeline(path, track, clipStart + heardFor + 0.15, clipStart + clipSeconds - 0.1);
        EXPECT_LT(after.peak, 0.01) << "track " << track << " heard after its end\n" << trace;
    }
}

}  // namespace

// Each row joins its clips on the route the join picks (recorded), then checks every joined
// track's language, flag and what it plays under each clip.
TEST(VideoJoinerSoundTracks, PlayedTrackIsHeardUnderEveryClipAndEveryTrackStaysInPlace) {
    const SoundClips& made = soundClips();
    ASSERT_FALSE(made.twoTracks.isEmpty() || made.srtRip.isEmpty() || made.assRip.isEmpty() ||
                 made.germanFirst.isEmpty() || made.shortSecond.isEmpty() || made.shortSecondMkv.isEmpty() ||
                 made.oneTrack.isEmpty() || made.captioned.isEmpty() || made.captionedLong.isEmpty());
    const Heard english{440}, german{880}, single{440}, quiet{0};
    const JoinRoute copy = JoinRoute::concatCopy, grouped = JoinRoute::groupedChunks;
    const SoundRow rows[] = {
        // A rip with text subtitles joined with itself stays a copy with both tracks; the
        // subtitles go in as MP4's text.
        {"MKV rip with SRT", {made.srtRip, made.srtRip}, {copy},
         {{"eng", false, {english, english}}, {"deu", true, {german, german}}}, "mov_text",
         {QStringLiteral("Join subtitles: rip srt.mkv subtitle track 1 (subrip) goes in as MP4 text (mov_text)")}},
        {"MKV rip with ASS", {made.assRip, made.assRip}, {copy},
         {{"eng", false, {english, english}}, {"deu", true, {german, german}}}, "mov_text",
         {QStringLiteral("Join subtitles: rip ass.mkv subtitle track 1 (ass) goes in as MP4 text (mov_text)")}},
        // The one-track clip's sound plays on the joined default track (German), in both orders;
        // the English track is silent under it.
        {"two tracks, then one of another size", {made.twoTracks, made.oneTrack}, {grouped},
         {{"eng", false, {english, quiet}}, {"deu", true, {german, single}}}, "",
         {QStringLiteral("Join sound: %1 plays its track 1 of 1 (und, default) on track 2 (deu, default); silence on "
                         "track 1 (eng)")
              .arg(QFileInfo(made.oneTrack).fileName()),
          QStringLiteral("Join sound: %1 plays its track 2 of 2 (deu, default) on track 2 (deu, default); its track 1 "
                         "(eng) on track 1 (eng)")
              .arg(QFileInfo(made.twoTracks).fileName())}},
        {"one track of another size, then two", {made.oneTrack, made.twoTracks}, {grouped},
         {{"eng", false, {quiet, english}}, {"deu", true, {single, german}}}, "", {}},
        // Same tracks, another order: not copied as one; each joined track plays its language.
        {"tracks in another order", {made.twoTracks, made.germanFirst}, {grouped},
         {{"eng", false, {english, english}}, {"deu", true, {german, german}}}, "",
         {QStringLiteral("Join compatibility: normalize (codec/size/fps/audio mismatch)")}},
        // A commentary that stops before the picture in its clip: the copy passes its check as
        // it is (no repair), the track heard for its own length under each clip.
        {"second track shorter than the picture", {made.shortSecond, made.shortSecond}, {copy},
         {{"eng", true, {english, english}}, {"deu", false, {{880, 0.6}, {880, 0.6}}}}, "",
         {QStringLiteral("Output validate: direct ok")}},
        {"second track shorter than the picture, Matroska", {made.shortSecondMkv, made.shortSecondMkv}, {copy},
         {{"eng", true, {english, english}}, {"deu", false, {{880, 0.6}, {880, 0.6}}}}, "",
         {QStringLiteral("Output validate: direct ok")}},
        // Captions are byte pairs, not text in a character set: they go in as MP4's text, decoded,
        // each clip's caption shown until its clear (stored with no length at the track's end).
        {"MOV with CEA-608 captions", {made.captioned, made.captioned}, {copy},
         {{"und", true, {single, single}}}, "mov_text",
         {QStringLiteral("Join subtitles: captioned.mov subtitle track 1 (eia_608) goes in as MP4 text (mov_text)"),
          QStringLiteral("Join subtitles: captioned.mov subtitle track 1 (eia_608): each clip's captions at their stored "
                         "times")},
         "Hello", {{0.165, 1.33}}},
        // A caption still shown at its clip's end ends at the cut: where the clip's sound ends
        // (71 AAC frames, 1.515 s), its caption track's length past that not counted.
        {"MOV whose captions run past its picture", {made.captionedLong, made.captionedLong}, {copy},
         {{"und", true, {single, single}}}, "mov_text", {}, "Hello", {{1.0, 1.515}}},
    };
    for (const SoundRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<VideoItem> clips;
        std::vector<double> starts;
        double at = 0;
        for (std::size_t i = 0; i < row.clips.size(); ++i) {
            clips.push_back(item(row.clips[i], int(i)));
            starts.push_back(at);
            at += 1.5;
        }
        std::vector<JoinRoute> routes;
        setRouteHookForTesting([&](JoinRoute route, bool) { routes.push_back(route); });
        const std::optional<Joined> joined = joinClips(clips, false);
        setRouteHookForTesting({});
        if (!joined) continue;
        const std::string trace = joined->trace.toStdString();
        EXPECT_EQ(routes, row.routes) << trace;
        EXPECT_FALSE(joined->trace.contains(QStringLiteral("Join fallback: "))) << trace;
        for (const QString& line : row.traceLines) EXPECT_TRUE(joined->trace.contains(line)) << line.toStdString() << "\n" << trace;
        EXPECT_NEAR(test::streamDuration(joined->path, QStringLiteral("video")), at, 0.1) << trace;

        const std::vector<test::SoundTrackFacts> tracks = test::soundTracks(joined->path);
        EXPECT_EQ(tracks.size(), row.tracks.size()) << trace;
        if (tracks.size() != row.tracks.size()) continue;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            SCOPED_TRACE("track " + std::to_string(k));
            EXPECT_EQ(tracks[k].language.toStdString(), row.tracks[k].language) << trace;
            EXPECT_EQ(tracks[k].isDefault, row.tracks[k].isDefault) << trace;
            for (std::size_t c = 0; c < clips.size(); ++c) {
                SCOPED_TRACE("clip " + std::to_string(c));
                expectHeard(joined->path, int(k), starts[c], 1.5, row.tracks[k].underClip[c], trace);
            }
        }
        const QJsonArray subtitles = streamsOfType(joined->path, QStringLiteral("subtitle"));
        if (*row.subtitles) {
            ASSERT_EQ(subtitles.size(), 1) << trace;
            EXPECT_EQ(subtitles[0].toObject().value("codec_name").toString().toStdString(), row.subtitles);
            EXPECT_FALSE(joined->trace.contains(QStringLiteral("is read as"))) << trace;
            if (*row.cueText) {
                const QString cues = test::subtitleText(joined->path);
                EXPECT_EQ(cues.count(QLatin1String(row.cueText)), int(clips.size())) << cues.toStdString() << "\n" << trace;
            }
            if (!row.cues.empty()) {
                // Each clip's cues keep their times under its own picture (the copy may start the
                // whole file a little later), none running on into the next clip: within a frame.
                const std::vector<Cue> shown = cuesOf(joined->path);
                const double shift = pictureStart(joined->path) - pictureStart(row.clips.front());
                const std::string cues = test::subtitleText(joined->path).toStdString();
                EXPECT_EQ(shown.size(), row.cues.size() * clips.size()) << cues << "\n" << trace;
                for (std::size_t c = 0; c < clips.size() && shown.size() == row.cues.size() * clips.size(); ++c) {
                    for (std::size_t k = 0; k < row.cues.size(); ++k) {
                        const Cue& cue = shown[c * row.cues.size() + k];
                        const double at = shift + starts[c];
                        EXPECT_NEAR(cue.start, at + row.cues[k].start, 0.04) << "clip " << c << "\n" << cues;
                        EXPECT_NEAR(cue.end, at + row.cues[k].end, 0.04) << "clip " << c << "\n" << cues;
                    }
                }
            }
        } else {
            EXPECT_TRUE(subtitles.isEmpty()) << trace;
        }
    }
}

// The check holds each track to what its clips had: a track may end before the picture by as much
// as its clip's did, not by more. (The file: a 1.5 s picture, its second track 0.6 s.)
TEST(VideoJoinerSoundTracks, OutputCheckHoldsEachTrackToWhatItsClipHad) {
    const QString file = soundClips().shortSecond;
    ASSERT_FALSE(file.isEmpty());
    const struct {
        const char* name;
        std::vector<double> shortfalls;
        bool passes;
    } cases[] = {
        {"no allowance", {}, false},
        {"allowance for the other track", {0.9, 0}, false},
        {"too small an allowance", {0, 0.1}, false},
        {"the clip's own shortfall", {0, 0.9}, true},
    };
    for (const auto& c : cases) {
        QStringList lines;
        const StageCallback stage = [&](const QString& line) { lines << line; };
        bool passed = true;
        try {
            validateJoinedOutput(file, 25, {320, 180}, stage, std::nullopt, 0, false, {}, c.shortfalls);
        } catch (const VideoJoinerError&) {
            passed = false;
        }
        EXPECT_EQ(passed, c.passes) << c.name << "\n" << lines.join('\n').toStdString();
        EXPECT_EQ(lines.join('\n').contains(QStringLiteral("Output validate: duration mismatch")), !c.passes) << c.name;
    }
}

namespace {

// Clips made for the routes' table: 1.5 s, 320x180, the picture of the generated two-track clip,
// two sound tracks whose tones tell the clips and the tracks apart: English (not default) then
// German (default), 440 Hz and 880 Hz in the first clip, 330 Hz and 660 Hz in the second.
//   twoAac:  both tracks AAC stereo, in MP4;
//   aacPcm:  a camera's MOV: the English track AAC mono, the German one 16-bit PCM stereo (which
//            MP4 cannot hold as it is; MOV writes German as "ger").
enum class TrackKinds { twoAac, aacPcm };

// The language tags of a clip's two tracks; none: English, then German ("deu"; "ger" in the MOV).
struct Languages {
    const char* first = nullptr;
    const char* second = nullptr;
};

QString toneClip(TrackKinds kinds, double lowHertz, int sampleRate, Languages languages = {}) {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 1.5;
    spec.twoSoundTracks = true;
    const QString picture = test::clip(spec);
    if (picture.isEmpty()) return {};
    const QString tone = QStringLiteral("sine=f=%1:d=1.5:r=%2");
    const bool pcm = kinds == TrackKinds::aacPcm;
    const QString firstLanguage = QLatin1String(languages.first ? languages.first : "eng");
    const QString secondLanguage = QLatin1String(languages.second ? languages.second : pcm ? "ger" : "deu");
    QStringList arguments{"-i", picture, "-f", "lavfi", "-i", tone.arg(lowHertz).arg(sampleRate), "-f", "lavfi",
                          "-i", tone.arg(2 * lowHertz).arg(sampleRate), "-map", "0:v", "-map", "1:a", "-map", "2:a",
                          "-c:v", "copy", "-c:a:0", "aac", "-ac:a:0", pcm ? "1" : "2",
                          "-c:a:1", pcm ? "pcm_s16le" : "aac", "-ac:a:1", "2",
                          "-metadata:s:a:0", "language=" + firstLanguage, "-metadata:s:a:1", "language=" + secondLanguage,
                          "-disposition:a:0", "0", "-disposition:a:1", "default"};
    const QString name = QStringLiteral("%1 %2 Hz %3 %4-%5.%6")
                             .arg(pcm ? QStringLiteral("camera") : QStringLiteral("two aac"))
                             .arg(lowHertz)
                             .arg(sampleRate)
                             .arg(firstLanguage, secondLanguage, pcm ? QStringLiteral("mov") : QStringLiteral("mp4"));
    static const QString folder = test::makeTempFolder(QStringLiteral("toneclips"));
    const QString path = QDir(folder).filePath(name);
    return QFileInfo::exists(path) ? path : derived(folder, name, arguments);
}

// The sizes of the file's first video packets after the first (a copy keeps the clips' own
// packets; the first may gain its parameter sets).
QString videoPacketSizes(const QString& path) {
    const auto run = ChildProcess::run(test::ffprobePath(),
                                       {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#6",
                                        "-show_entries", "packet=size", "-of", "csv=p=0", path},
                                       std::chrono::minutes(1));
    return run.status.success() ? QString::fromUtf8(run.standardOutput).trimmed().section('\n', 1) : QString();
}

struct RouteRow {
    const char* name;
    TrackKinds kinds;
    double trimStart;   // of both clips: the composition export
    bool secondAt44100; // the second clip's sound at another rate: the grouped chunks
    bool failCopy;      // the copy stopped: its fallback, the pass-through export
    bool native;
    // Every route that started, in order, and whether it rendered a composition.
    std::vector<std::pair<JoinRoute, bool>> routes;
    QStringList traceLines;  // lines the trace holds
    bool pictureCopied;      // the joined picture is the clips' own packets
    // The clips' language tags (the joined tracks take the first clip's).
    Languages firstClip = {};
    Languages secondClip = {};
};

}  // namespace

// Each row joins a clip with another on one route (asserted), then expects both joined tracks
// with their language and default flag, each clip's tone on each, in its place.
TEST(VideoJoinerSoundTracks, EveryRouteKeepsEveryTrackInItsPlaceWithLanguageAndDefaultFlag) {
    const std::pair<JoinRoute, bool> copy{JoinRoute::concatCopy, false}, passthrough{JoinRoute::composition, false},
        composition{JoinRoute::composition, true}, grouped{JoinRoute::groupedChunks, true};
    const QString passedThrough = QStringLiteral("AVFoundation export: passthrough");
    const QString composed = QStringLiteral("AVFoundation export: composition");
    const QString native = QStringLiteral("Join route=native writer=single");
    const QString copyFailed = QStringLiteral("Join fallback: copy failed, next passthrough");
    const RouteRow rows[] = {
        {"two AAC, copy", TrackKinds::twoAac, 0, false, false, false, {copy}, {"FFmpeg concat copy: "}, true},
        {"two AAC, copy stopped: pass-through", TrackKinds::twoAac, 0, false, true, false, {copy, passthrough},
         {copyFailed, passedThrough}, true},
        {"two AAC, trimmed: composition", TrackKinds::twoAac, 0.3, false, false, false, {composition}, {composed}, false},
        {"two AAC, native", TrackKinds::twoAac, 0, false, false, true, {}, {native}, false},
        {"two AAC, grouped", TrackKinds::twoAac, 0, true, false, false, {grouped}, {"Final concat: "}, false},
        // MP4 cannot hold the PCM: the copy fails, the pass-through encodes that track and copies the rest.
        {"AAC + PCM, copy fails: pass-through", TrackKinds::aacPcm, 0, false, false, false, {copy, passthrough},
         {copyFailed, passedThrough}, true},
        {"AAC + PCM, trimmed: composition", TrackKinds::aacPcm, 0.3, false, false, false, {composition}, {composed},
         false},
        {"AAC + PCM, native declines", TrackKinds::aacPcm, 0, false, false, true, {copy, passthrough},
         {"Join route=ffmpeg reason=", passedThrough}, true},
        {"AAC + PCM, grouped", TrackKinds::aacPcm, 0, true, false, false, {grouped}, {"Final concat: "}, false},
        // One language in its two ISO 639-2 forms is one track (the first clip's form), on every
        // route: French as "fre" then "fra", German as "ger" then "deu" (not the played track,
        // which takes every clip's played track whatever its language).
        {"fre, then fra: copy", TrackKinds::twoAac, 0, false, false, false, {copy}, {"FFmpeg concat copy: "}, true,
         {"fre"}, {"fra"}},
        {"fre, then fra: copy stopped, pass-through", TrackKinds::twoAac, 0, false, true, false, {copy, passthrough},
         {copyFailed, passedThrough}, true, {"fre"}, {"fra"}},
        {"fre, then fra: trimmed, composition", TrackKinds::twoAac, 0.3, false, false, false, {composition}, {composed},
         false, {"fre"}, {"fra"}},
        {"fre, then fra: native", TrackKinds::twoAac, 0, false, false, true, {}, {native}, false, {"fre"}, {"fra"}},
        {"fre, then fra: grouped", TrackKinds::twoAac, 0, true, false, false, {grouped}, {"Final concat: "}, false,
         {"fre"}, {"fra"}},
        {"ger, then deu: copy stopped, pass-through", TrackKinds::twoAac, 0, false, true, false, {copy, passthrough},
         {copyFailed, passedThrough}, true, {"ger", "eng"}, {"deu", "eng"}},
        {"deu, then ger: trimmed, composition", TrackKinds::twoAac, 0.3, false, false, false, {composition}, {composed},
         false, {"deu", "eng"}, {"ger", "eng"}},
        {"ger, then deu: native", TrackKinds::twoAac, 0, false, false, true, {}, {native}, false, {"ger", "eng"},
         {"deu", "eng"}},
        {"ger, then deu: grouped", TrackKinds::twoAac, 0, true, false, false, {grouped}, {"Final concat: "}, false,
         {"ger", "eng"}, {"deu", "eng"}},
    };
    for (const RouteRow& row : rows) {
        SCOPED_TRACE(row.name);
        const QString first = toneClip(row.kinds, 440, 48000, row.firstClip);
        const QString second = toneClip(row.kinds, 330, row.secondAt44100 ? 44100 : 48000, row.secondClip);
        ASSERT_FALSE(first.isEmpty() || second.isEmpty());
        const Trim trim{row.trimStart, std::nullopt};
        const std::vector<VideoItem> clips{item(first, 0, trim), item(second, 1, trim)};
        std::vector<std::pair<JoinRoute, bool>> routes;
        setRouteHookForTesting([&](JoinRoute route, bool rendered) {
            routes.emplace_back(route, rendered);
            if (row.failCopy && route == JoinRoute::concatCopy) throw std::runtime_error("copy stopped by the test");
        });
        const std::optional<Joined> joined = joinClips(clips, row.native);
        setRouteHookForTesting({});
        if (!joined) continue;
        const std::string trace = joined->trace.toStdString();
        EXPECT_EQ(routes, row.routes) << trace;
        for (const QString& line : row.traceLines) EXPECT_TRUE(joined->trace.contains(line)) << line.toStdString() << "\n" << trace;
        EXPECT_FALSE(joined->trace.contains(QStringLiteral("Output validate: sound tracks"))) << trace;

        EXPECT_EQ(videoPacketSizes(joined->path) == videoPacketSizes(first), row.pictureCopied) << trace;

        const double clipSeconds = 1.5 - row.trimStart;
        EXPECT_NEAR(test::streamDuration(joined->path, QStringLiteral("video")), 2 * clipSeconds, 0.1) << trace;
        const std::vector<test::SoundTrackFacts> tracks = test::soundTracks(joined->path);
        // A row that lost or gained a track says so and lets the next rows run.
        EXPECT_EQ(tracks.size(), 2u) << trace;
        if (tracks.size() != 2u) continue;
        const char* german = row.kinds == TrackKinds::aacPcm ? "ger" : "deu";
        const struct {
            const char* language;
            bool isDefault;
            double firstHertz, secondHertz;
        } expected[] = {{row.firstClip.first ? row.firstClip.first : "eng", false, 440, 330},
                        {row.firstClip.second ? row.firstClip.second : german, true, 880, 660}};
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            SCOPED_TRACE("track " + std::to_string(k));
            EXPECT_EQ(tracks[k].language.toStdString(), expected[k].language) << trace;
            EXPECT_EQ(tracks[k].isDefault, expected[k].isDefault) << trace;
            expectHeard(joined->path, int(k), 0, clipSeconds, {expected[k].firstHertz}, trace);
            expectHeard(joined->path, int(k), clipSeconds, clipSeconds, {expected[k].secondHertz}, trace);
        }
    }
}

// The check counts the joined file's sound tracks against the plan's: a file that lost one fails
// (and is not repaired: the route falls back), one with every track passes.
TEST(VideoJoinerSoundTracks, OutputCheckCountsTheSoundTracksThePlanGives) {
    const QString file = soundClips().twoTracks;
    ASSERT_FALSE(file.isEmpty());
    for (const std::size_t expected : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
        SCOPED_TRACE(expected);
        QStringList lines;
        const StageCallback stage = [&](const QString& line) { lines << line; };
        const QString copy = QDir(test::makeTempFolder(QStringLiteral("count"))).filePath(QStringLiteral("joined.mp4"));
        ASSERT_TRUE(QFile::copy(file, copy));
        bool counted = false;
        try {
            finalizeJoinedOutputIfNeeded(copy, 25, {320, 180}, stage, std::nullopt, 0, false, {}, {}, {}, expected);
        } catch (const SoundTrackCountError&) {
            counted = true;
        }
        const std::string trace = lines.join('\n').toStdString();
        EXPECT_EQ(counted, expected != 2) << trace;
        EXPECT_EQ(lines.contains(QStringLiteral("Output validate: sound tracks 2 expected %1").arg(expected)), expected != 2)
            << trace;
        // Never repaired: a remux would not bring the track back.
        EXPECT_FALSE(lines.join('\n').contains(QStringLiteral("Output normalize"))) << trace;
    }
}
