// test-label: media
// Each clip's sound starts with its picture at its cut, on every sound track of the joined file
// and on every route: clips of one solid colour each, whose every sound track plays a tone of
// its own from the clip's first sample, joined; each cut is found in the joined picture and each
// clip's tone must start within a frame of it, with no digital silence the clip does not hold.
// And the check of a joined file holds each clip's sound at its cut to the clip's own. A copy keeps
// its sound a copy, and pieces of one transport-stream recording join as the recording.

#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/EngineError.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

constexpr double kFrame = 1.0 / 25;

// One sound track of a generated clip: a tone from the clip's first sample to its end.
struct Tone {
    double hertz;
    int sampleRate = 48000;
    int channels = 2;
    bool pcm = false;  // 16-bit PCM (in a MOV) instead of AAC
};

struct ToneClip {
    const char* colour;  // the whole picture, so the joined picture shows where the clip starts
    std::vector<Tone> tracks;
    bool mov = false;
    double seconds = 1.0;
    double silentLead = 0;  // the tones start this late (digital silence before)
    double soundStart = 0;  // the sound tracks start this late (no samples before), as some cameras write
    bool ts = false;        // an MPEG transport stream (its sound states the start of its last packet group as its end)
    double soundPast = 0;   // the sound tracks run this long past the last picture
};

QString runFfmpeg(const QStringList& arguments) {
    const ChildProcess::Output out =
        ChildProcess::run(test::ffmpegPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments);
    return out.status.success() ? QString() : QString::fromUtf8(out.standardError);
}

// A 320x180 25 fps H.264 clip (with B-frames, as cameras write) of one colour, its first sound
// track flagged default.
QString makeClip(const QString& folder, const QString& name, const ToneClip& c) {
    const QString path = QDir(folder).filePath(
        name + (c.ts ? QStringLiteral(".ts") : c.mov ? QStringLiteral(".mov") : QStringLiteral(".mp4")));
    QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("color=%1:s=320x180:r=25:d=%2").arg(QLatin1String(c.colour)).arg(c.seconds)};
    const double soundSeconds = c.seconds - c.soundStart + c.soundPast;
    for (const Tone& t : c.tracks) {
        QString source = QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3")
                             .arg(t.hertz)
                             .arg(t.sampleRate)
                             .arg(soundSeconds);
        if (c.silentLead > 0) {
            source = QStringLiteral("aevalsrc=if(gte(t\\,%1)\\,0.125*sin(2*PI*%2*t)\\,0):s=%3:d=%4")
                         .arg(c.silentLead)
                         .arg(t.hertz)
                         .arg(t.sampleRate)
                         .arg(soundSeconds);
        }
        if (c.soundStart > 0) args << QStringLiteral("-itsoffset") << QString::number(c.soundStart);
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i") << source;
    }
    args << QStringLiteral("-map") << QStringLiteral("0:v");
    for (std::size_t k = 0; k < c.tracks.size(); ++k) args << QStringLiteral("-map") << QStringLiteral("%1:a").arg(k + 1);
    args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    for (std::size_t k = 0; k < c.tracks.size(); ++k) {
        const Tone& t = c.tracks[k];
        args << QStringLiteral("-c:a:%1").arg(k) << (t.pcm ? QStringLiteral("pcm_s16le") : QStringLiteral("aac"))
             << QStringLiteral("-ac:a:%1").arg(k) << QString::number(t.channels);
        args << QStringLiteral("-disposition:a:%1").arg(k) << (k == 0 ? QStringLiteral("default") : QStringLiteral("0"));
    }
    if (c.ts) args << QStringLiteral("-f") << QStringLiteral("mpegts");
    args << path;
    const QString error = runFfmpeg(args);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return path;
}

// A sound track of a file as mono samples at 48 kHz, sample i at i / 48000 s of the file's time
// (silence before its first sample).
std::vector<float> trackSamples(const QString& path, int track) {
    const ChildProcess::Output out = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-copyts"), QStringLiteral("-i"), path,
                             QStringLiteral("-map"), QStringLiteral("0:a:%1").arg(track), QStringLiteral("-af"),
                             QStringLiteral("aresample=48000:async=1:first_pts=0"), QStringLiteral("-ac"), QStringLiteral("1"),
                             QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
    EXPECT_TRUE(out.status.success()) << out.standardError.toStdString();
    std::vector<float> samples(std::size_t(out.standardOutput.size()) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), out.standardOutput.constData(), samples.size() * sizeof(float));
    return samples;
}

// Whether the 5 ms from `at` play `hertz` (by their zero crossings) aloud.
bool plays(const std::vector<float>& s, double at, double hertz) {
    const std::size_t from = std::size_t(std::max(at, 0.0) * 48000), to = from + 240;
    if (to > s.size()) return false;
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = from; i < to; ++i) {
        energy += double(s[i]) * s[i];
        if (i > from && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    const double pitch = crossings / 2.0 / 0.005;
    return std::sqrt(energy / 240) > 0.02 && std::abs(pitch - hertz) < 0.2 * hertz;
}

// Where each clip's picture starts in the joined file: the first frame nearest the clip's colour.
// A clip of the same colour as the one before it (a clip joined with itself) starts where that
// one's picture, held for its sound, ends.
std::vector<double> cutsOf(const QString& path, const std::vector<ToneClip>& clips) {
    std::vector<QColor> colours;
    for (const ToneClip& c : clips) colours.push_back(QColor(QString::fromLatin1(c.colour)));
    const test::DecodedVideo video = test::decodeVideo(path);
    std::vector<double> cuts(colours.size(), -1);
    std::size_t next = 0;
    const auto placeRepeats = [&] {
        for (; next > 0 && next < colours.size() && colours[next] == colours[next - 1]; ++next) {
            cuts[next] = cuts[next - 1] + clips[next - 1].seconds + clips[next - 1].soundPast;
        }
    };
    for (std::size_t f = 0; f < video.frames.size() && next < colours.size(); ++f) {
        const QImage& frame = video.frames[f];
        const QColor centre = frame.pixelColor(frame.width() / 2, frame.height() / 2);
        std::size_t nearest = 0;
        for (std::size_t c = 1; c < colours.size(); ++c) {
            if (test::colorDistance2(centre, colours[c]) < test::colorDistance2(centre, colours[nearest])) nearest = c;
        }
        if (nearest == next || test::colorDistance2(colours[nearest], colours[next]) == 0) {
            cuts[next++] = video.times[f];
            placeRepeats();
        }
    }
    return cuts;
}

struct Expected {
    std::vector<std::vector<double>> tones;  // per clip, per joined track: the tone heard (0: silence)
};

// Each clip's tone on each joined track starts within a frame of its cut, and the clip's span
// holds no digital silence longer than 30 ms where it has a tone.
void expectSoundAtCuts(const QString& joined, const std::vector<ToneClip>& clips, const Expected& expected,
                       const std::string& trace) {
    const std::vector<double> cuts = cutsOf(joined, clips);
    const double end = test::streamDuration(joined, QStringLiteral("video")) +
                       test::firstStreamJson(joined, QStringLiteral("video")).value(QStringLiteral("start_time")).toString().toDouble();
    const std::size_t tracks = test::soundChannels(joined).size();
    ASSERT_EQ(tracks, expected.tones.front().size()) << trace;
    for (std::size_t k = 0; k < tracks; ++k) {
        const std::vector<float> s = trackSamples(joined, int(k));
        for (std::size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "clip " << i + 1 << ", track " << k + 1 << ", cut at " << cuts[i]);
            ASSERT_GE(cuts[i], 0) << "the clip's picture is missing\n" << trace;
            const double hertz = expected.tones[i][k];
            if (hertz <= 0) continue;
            const double sounds = cuts[i] + clips[i].silentLead + clips[i].soundStart;
            // A clip joined with itself: its tone goes on from the one before it; its silence is checked.
            const bool again = i > 0 && clips[i].colour == clips[i - 1].colour;
            std::optional<double> onset;
            for (double t = std::max(sounds - 0.15, 0.0); t < sounds + 0.3; t += 0.001) {
                if (plays(s, t, hertz)) {
                    onset = t;
                    break;
                }
            }
            ASSERT_TRUE(onset) << "the clip's tone is not heard\n" << trace;
            if (!again) {
                EXPECT_NEAR(*onset, sounds, kFrame) << trace;
            }
            // Digital silence the clip does not hold.
            const double spanEnd = std::min(i + 1 < clips.size() ? cuts[i + 1] : end, end) - 0.03;
            std::size_t run = 0, longest = 0;
            double longestAt = 0;
            for (std::size_t n = std::size_t(sounds * 48000); n < std::size_t(spanEnd * 48000) && n < s.size(); ++n) {
                run = std::abs(s[n]) < 1e-4f ? run + 1 : 0;
                if (run > longest) {
                    longest = run;
                    longestAt = double(n + 1 - run) / 48000;
                }
            }
            EXPECT_LE(double(longest) / 48000, 0.03) << "silence at " << longestAt << " s\n" << trace;
        }
    }
}

struct Row {
    const char* name;
    std::vector<ToneClip> clips;
    Expected expected;
    std::optional<JoinRoute> route;  // the route that must write the file (none: the native route)
    double trimStart = 0;            // of every clip after the first (a trim takes the composition export)
    bool soundCopied = false;        // the copy keeps the sound a copy, not encoded again
    // The clips' files, made otherwise than one by one (pieces of one recording); `clips` then
    // only says what each holds.
    std::function<QStringList(const QString& folder)> files = {};
};

const ToneClip red48{"red", {{440}}};
const ToneClip blue44{"blue", {{880, 44100}}};
const ToneClip greenMono{"lime", {{660, 48000, 1}}};
const ToneClip bluePcm{"blue", {{880, 48000, 2, true}}, true};
// A camera's MOV: AAC mono (played) and PCM stereo; a phone's MP4: one AAC stereo track.
const ToneClip camera{"yellow", {{440, 48000, 1}, {550, 48000, 2, true}}, true};
const ToneClip phone{"blue", {{880}}};
// A clip whose sound track starts 0.3 s after its picture.
const ToneClip lateRed{"red", {{440}}, false, 1.0, 0, 0.3};

// Joins `items` into a file in `folder`, and checks the route that wrote it (none: the native
// route); an empty path when the join failed.
QString joinedBy(const std::vector<VideoItem>& items, const QString& folder, std::optional<JoinRoute> route,
                 test::StageLog& log) {
    std::optional<JoinRoute> first;
    setRouteHookForTesting([&](JoinRoute taken, bool) {
        if (!first) first = taken;
    });
    test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", route ? nullptr : "1");
    test::ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", route ? nullptr : "1");
    QString joined;
    try {
        joined = join(items, LayoutMode::automatic, std::nullopt, QDir(folder).filePath(QStringLiteral("joined.mp4")),
                      std::make_shared<JoinCancellationToken>(), log.callback());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << error.what() << "\n" << log.joined().toStdString();
    }
    setRouteHookForTesting({});
    const std::string trace = log.joined().toStdString();
    if (route) {
        EXPECT_EQ(first, route) << trace;
        EXPECT_FALSE(log.contains(QStringLiteral("Join fallback"))) << trace;
    } else {
        EXPECT_TRUE(log.contains(QStringLiteral("Join route=native writer=single"))) << trace;
    }
    return joined;
}

void runRow(const Row& row) {
    SCOPED_TRACE(row.name);
    const QString folder = test::makeTempFolder(QStringLiteral("cutsound"));
    std::vector<VideoItem> items;
    const QStringList made = row.files ? row.files(folder) : QStringList();
    for (std::size_t i = 0; i < row.clips.size(); ++i) {
        if (row.files) {
            ASSERT_EQ(made.size(), qsizetype(row.clips.size()));
            items.push_back(test::joinClip(made[qsizetype(i)], int(i), i > 0 ? row.trimStart : 0));
            continue;
        }
        // A clip joined with itself: the same file twice.
        const bool again = i > 0 && row.clips[i].colour == row.clips[i - 1].colour;
        const QString path = again ? items.back().url : makeClip(folder, QStringLiteral("clip%1").arg(i), row.clips[i]);
        items.push_back(test::joinClip(path, int(i), i > 0 ? row.trimStart : 0));
    }
    test::StageLog log;
    const QString joined = joinedBy(items, folder, row.route, log);
    if (joined.isEmpty()) return;
    const std::string trace = log.joined().toStdString();
    // Copied, with each clip's packets placed at its cut where a plain copy would drift.
    if (row.soundCopied) {
        EXPECT_FALSE(log.contains(QStringLiteral("encoded again"))) << trace;
    }
    // A trimmed clip's tone plays from its kept window's start, as the others' from their first sample.
    std::vector<ToneClip> shown = row.clips;
    for (std::size_t i = 1; i < shown.size(); ++i) shown[i].seconds -= row.trimStart;
    expectSoundAtCuts(joined, shown, row.expected, trace);
}

}  // namespace

TEST(VideoJoinerCutSound, EachClipsSoundStartsWithItsPictureOnTheGroupedChunks) {
    const Row rows[] = {
        {"48 then 44.1 kHz AAC", {red48, blue44}, {{{440}, {880}}}, JoinRoute::groupedChunks},
        {"44.1 then 48 kHz AAC", {blue44, red48}, {{{880}, {440}}}, JoinRoute::groupedChunks},
        {"three clips: stereo 48 kHz, 44.1 kHz, mono",
         {red48, blue44, greenMono},
         {{{440}, {880}, {660}}},
         JoinRoute::groupedChunks},
        {"AAC and PCM", {red48, bluePcm}, {{{440}, {880}}}, JoinRoute::groupedChunks},
        // The joined file has the camera's two tracks; the phone's one plays on the played one,
        // silence under it on the other.
        {"camera MOV with two tracks, then a phone's MP4",
         {camera, phone},
         {{{440, 550}, {880, 0}}},
         JoinRoute::groupedChunks},
        {"a phone's MP4, then a camera MOV with two tracks",
         {phone, camera},
         {{{880, 0}, {440, 550}}},
         JoinRoute::groupedChunks},
        {"three clips: camera, phone, camera",
         {camera, phone, camera},
         {{{440, 550}, {880, 0}, {440, 550}}},
         JoinRoute::groupedChunks},
    };
    for (const Row& row : rows) runRow(row);
}

TEST(VideoJoinerCutSound, EachClipsSoundStartsWithItsPictureOnTheOtherRoutes) {
    const ToneClip blue48{"blue", {{880}}};
    const ToneClip green48{"lime", {{660}}};
    const ToneClip yellow48{"yellow", {{330}}};
    const ToneClip white48{"white", {{550}}};
    const auto tsLonger = [](const char* colour, double hertz) {
        return ToneClip{colour, {{hertz}}, false, 1.0, 0, 0, true, 0.3};
    };
    // Two AAC tracks (MP4 cannot hold a copied PCM track: such clips are not copied).
    const auto twoTracks = [](const char* colour, double first, double second) {
        return ToneClip{colour, {{first}, {second, 48000, 1}}};
    };
    const Row rows[] = {
        // Two clips stay copied whole: the second clip's AAC priming and the padding before it
        // (about 24 ms) play at its cut, within a frame.
        {"copy of like clips", {red48, blue48}, {{{440}, {880}}}, JoinRoute::concatCopy},
        // Copied as they are, each later clip's priming and the padding before it would play at
        // its cut: the fifth clip's sound about 96 ms after its picture.
        {"copy of five like clips",
         {red48, blue48, green48, yellow48, white48},
         {{{440}, {880}, {660}, {330}, {550}}},
         JoinRoute::concatCopy,
         0,
         true},
        {"copy of five clips with two sound tracks",
         {twoTracks("red", 440, 1200), twoTracks("blue", 880, 300), twoTracks("lime", 660, 1200),
          twoTracks("yellow", 330, 300), twoTracks("white", 550, 1200)},
         {{{440, 1200}, {880, 300}, {660, 1200}, {330, 300}, {550, 1200}}},
         JoinRoute::concatCopy,
         0,
         true},
        // A transport stream states its sound's length as the start of its last packet group:
        // where its packets play places each clip's sound.
        {"copy of transport streams whose sound runs 0.3 s past the picture",
         {tsLonger("red", 440), tsLonger("blue", 880), tsLonger("lime", 660)},
         {{{440}, {880}, {660}}},
         JoinRoute::concatCopy,
         0,
         true},
        {"composition export of trimmed clips",
         {red48, blue44, green48},
         {{{440}, {880}, {660}}},
         JoinRoute::composition,
         0.2},
        {"composition export, camera and phone",
         {camera, phone},
         {{{440, 550}, {880, 0}}},
         JoinRoute::composition,
         0.2},
        {"native route", {red48, blue48, green48}, {{{440}, {880}, {660}}}, std::nullopt},
        {"composition export, a clip whose sound starts late first",
         {lateRed, blue48},
         {{{440}, {880}}},
         JoinRoute::composition,
         0.2},
        {"native route, a clip whose sound starts late", {blue48, lateRed}, {{{880}, {440}}}, std::nullopt},
    };
    for (const Row& row : rows) runRow(row);
}

// Transport streams: each sound track states the start of its last packet group as its end (a
// tenth of a second or more before its packets end), and starts with its AAC priming before the
// picture. Each clip's sound is placed by where its packets play: no silence at the cuts, each
// clip's tone with its picture.
TEST(VideoJoinerCutSound, TransportStreamsJoinInStep) {
    const auto ts = [](const char* colour, double hertz, double seconds, double soundPast) {
        return ToneClip{colour, {{hertz}}, false, seconds, 0, 0, true, soundPast};
    };
    // ffmpeg's muxer writes about a third of a second of sound in each packet group: these clips'
    // sound states a length more than 0.05 s short of their picture (the join does not copy them).
    const auto clips = [&](double soundPast) {
        return std::vector<ToneClip>{ts("red", 440, 1.4, soundPast), ts("blue", 880, 1.8, soundPast),
                                     ts("lime", 660, 1.4, soundPast)};
    };
    const Expected three{{{440}, {880}, {660}}};
    const ToneClip red = clips(0)[0];
    const Row rows[] = {
        {"TS clips, grouped chunks", clips(0), three, JoinRoute::groupedChunks},
        {"TS clips whose sound runs 0.05 s past the picture, grouped chunks", clips(0.05), three, JoinRoute::groupedChunks},
        {"TS clips, trimmed", clips(0), three, JoinRoute::composition, 0.5},
        {"TS clips whose sound runs 0.05 s past the picture, trimmed", clips(0.05), three, JoinRoute::composition, 0.5},
        {"a TS joined with itself, trimmed", {red, red}, {{{440}, {440}}}, JoinRoute::composition, 0.5},
    };
    for (const Row& row : rows) runRow(row);
}

namespace {

// One 6 s recording of three 2 s stretches (red 440 Hz, blue 880 Hz, lime 660 Hz), cut into its
// three stretches by ffmpeg's segment or HLS muxer: each piece's times run on from the one before,
// and its sound starts before its picture (the sound packets the muxer put in it).
QStringList recordingPieces(const QString& folder, bool hls) {
    QStringList args;
    for (const char* colour : {"red", "blue", "lime"}) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("color=%1:s=320x180:r=25:d=2").arg(QLatin1String(colour));
    }
    for (const int hertz : {440, 880, 660}) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=2").arg(hertz);
    }
    args << QStringLiteral("-filter_complex") << QStringLiteral("[0:v][3:a][1:v][4:a][2:v][5:a]concat=n=3:v=1:a=1[v][a]")
         << QStringLiteral("-map") << QStringLiteral("[v]") << QStringLiteral("-map") << QStringLiteral("[a]")
         << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-g") << QStringLiteral("25")
         << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p") << QStringLiteral("-c:a") << QStringLiteral("aac");
    const QString pattern = QDir(folder).filePath(QStringLiteral("piece%d.ts"));
    if (hls) {
        args << QStringLiteral("-f") << QStringLiteral("hls") << QStringLiteral("-hls_time") << QStringLiteral("2")
             << QStringLiteral("-hls_list_size") << QStringLiteral("0") << QStringLiteral("-hls_segment_filename") << pattern
             << QDir(folder).filePath(QStringLiteral("list.m3u8"));
    } else {
        args << QStringLiteral("-f") << QStringLiteral("segment") << QStringLiteral("-segment_time") << QStringLiteral("2")
             << pattern;
    }
    const QString error = runFfmpeg(args);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    QStringList pieces;
    for (int i = 0; i < 3; ++i) pieces << QDir(folder).filePath(QStringLiteral("piece%1.ts").arg(i));
    return pieces;
}

}  // namespace

// Pieces of one transport-stream recording join as the recording played: each piece's sound
// where its packets play, no silence at the seams and no picture held there: they run on, and are
// copied.
TEST(VideoJoinerCutSound, PiecesOfOneTransportStreamRecordingJoinInStep) {
    const std::vector<ToneClip> pieces{{"red", {{440}}, false, 2.0}, {"blue", {{880}}, false, 2.0}, {"lime", {{660}}, false, 2.0}};
    const Expected three{{{440}, {880}, {660}}};
    const auto segments = [](const QString& folder) { return recordingPieces(folder, false); };
    const auto hls = [](const QString& folder) { return recordingPieces(folder, true); };
    const Row rows[] = {
        {"segment muxer pieces", pieces, three, JoinRoute::concatCopy, 0, true, segments},
        {"HLS muxer pieces", pieces, three, JoinRoute::concatCopy, 0, true, hls},
    };
    for (const Row& row : rows) runRow(row);
}

namespace {

// A joined file made by hand of two clips' pictures and sounds, the second clip's sound placed
// `late` seconds after its picture (silence before it), and the check's cuts for it.
struct HandJoined {
    QString file;
    std::vector<SoundCut> cuts;
};

HandJoined handJoined(const QString& folder, const ToneClip& a, const ToneClip& b, double late) {
    const QString first = makeClip(folder, QStringLiteral("a"), a);
    const QString second = makeClip(folder, QStringLiteral("b"), b);
    const QString file = QDir(folder).filePath(QStringLiteral("joined.mp4"));
    const QString delay = QString::number(std::lround(late * 1000));
    const QString error = runFfmpeg(
        {QStringLiteral("-i"), first, QStringLiteral("-i"), second, QStringLiteral("-filter_complex"),
         QStringLiteral("[0:v][1:v]concat=n=2:v=1:a=0[v];"
                        "[1:a]aresample=async=1:first_pts=0,adelay=%1:all=1,atrim=end=%2[late];"
                        "[0:a][late]concat=n=2:v=0:a=1[a]")
             .arg(delay)
             .arg(b.seconds),
         QStringLiteral("-map"), QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("[a]"),
         QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("aac"), file});
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    const std::vector<std::optional<std::size_t>> played{std::size_t(0)};
    return {file, {{0, first, 0, a.seconds, played}, {a.seconds, second, 0, b.seconds, played}}};
}

}  // namespace

TEST(VideoJoinerCutSound, TheCheckFailsSoundThatStartsLateAndPassesClipsThatStartSilent) {
    struct Case {
        const char* name;
        ToneClip second;
        double late;
        bool passes;
    } cases[] = {
        {"in step", {"blue", {{880}}}, 0, true},
        {"70 ms late", {"blue", {{880}}}, 0.07, false},
        {"a frame late, as a stream copy's join may be", {"blue", {{880}}}, 0.02, true},
        // The clip's own first 150 ms are silent: the same silence in the joined file is its own.
        {"a clip that starts silent, in step", {"blue", {{880}}, false, 1.0, 0.15}, 0, true},
        {"a clip that starts silent, 70 ms late", {"blue", {{880}}, false, 1.0, 0.15}, 0.07, false},
        // The clip's own sound track starts after its picture: the silence before it is its own.
        {"a clip whose sound starts past the window, in step", {"blue", {{880}}, false, 1.0, 0, 0.3}, 0, true},
        {"a clip whose sound starts 0.1 s in, in step", {"blue", {{880}}, false, 1.0, 0, 0.1}, 0, true},
        {"a clip whose sound starts 0.1 s in, 70 ms late", {"blue", {{880}}, false, 1.0, 0, 0.1}, 0.07, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandJoined joined = handJoined(test::makeTempFolder(QStringLiteral("cutcheck")), red48, c.second, c.late);
        test::StageLog log;
        bool passed = true;
        try {
            validateJoinedOutput(joined.file, 25, {320, 180}, log.callback(), std::nullopt, 0, false, {}, {}, std::nullopt,
                                 std::nullopt, joined.cuts);
        } catch (const SoundOutOfStepError&) {
            passed = false;
            EXPECT_TRUE(log.contains(QStringLiteral("Output validate: sound out of step at clip 2, track 1: "))) << log.joined().toStdString();
        }
        EXPECT_EQ(passed, c.passes) << log.joined().toStdString();
    }
}

// Five 1 s AAC clips joined by a plain stream copy of the concat demuxer: each later clip's
// priming (quiet, not digital silence) and the padding before it play at its cut, so the fifth
// clip's sound starts about 96 ms after its picture. The same clips decoded and joined are in step.
TEST(VideoJoinerCutSound, TheCheckFailsACopyWhoseSoundDriftsBehindItsPicture) {
    const char* colours[] = {"red", "blue", "lime", "yellow", "white"};
    const double hertz[] = {440, 880, 660, 330, 550};
    for (const bool copied : {true, false}) {
        SCOPED_TRACE(copied ? "stream copy" : "decoded and joined");
        const QString folder = test::makeTempFolder(QStringLiteral("cutdrift"));
        QStringList list, inputs;
        std::vector<SoundCut> cuts;
        const std::vector<std::optional<std::size_t>> played{std::size_t(0)};
        QString graph;
        for (int i = 0; i < 5; ++i) {
            const QString clip = makeClip(folder, QStringLiteral("c%1").arg(i), {colours[i], {{hertz[i]}}});
            list << QStringLiteral("file '%1'").arg(clip);
            inputs << QStringLiteral("-i") << clip;
            graph += QStringLiteral("[%1:v][%1:a]").arg(i);
            cuts.push_back({double(i), clip, 0, 1.0, played});
        }
        const QString listPath = QDir(folder).filePath(QStringLiteral("list.txt"));
        QFile listFile(listPath);
        ASSERT_TRUE(listFile.open(QIODevice::WriteOnly));
        listFile.write((list.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        listFile.close();
        const QString file = QDir(folder).filePath(QStringLiteral("joined.mp4"));
        const QString error =
            copied ? runFfmpeg({QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"), QStringLiteral("0"),
                                QStringLiteral("-i"), listPath, QStringLiteral("-c"), QStringLiteral("copy"), file})
                   : runFfmpeg(inputs + QStringList{QStringLiteral("-filter_complex"),
                                                    graph + QStringLiteral("concat=n=5:v=1:a=1[v][a]"), QStringLiteral("-map"),
                                                    QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("[a]"),
                                                    QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"),
                                                    QStringLiteral("aac"), file});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        test::StageLog log;
        bool passed = true;
        try {
            validateJoinedOutput(file, 25, {320, 180}, log.callback(), std::nullopt, 0, copied, {}, {}, std::nullopt,
                                 std::nullopt, cuts);
        } catch (const SoundOutOfStepError&) {
            passed = false;
            EXPECT_TRUE(log.contains(QStringLiteral("Output validate: sound out of step at clip 3, track 1: the clip's sound starts ")))
                << log.joined().toStdString();
        }
        EXPECT_EQ(passed, !copied) << log.joined().toStdString();
    }
}

// A recording of three stretches of 1.2 s (one colour and one tone each, a key frame at each),
// cut into transport-stream pieces by ffmpeg's segment and HLS muxers: the pieces' streams run on
// from one to the next, each piece's sound starting a little before or after its picture. They
// join as the recording: copied, each stretch's tone at its picture, no silence put in at the
// seams and every picture once.
TEST(VideoJoinerCutSound, PiecesOfOneTransportStreamRecordingJoinAsTheRecording) {
    const std::vector<ToneClip> stretches{{"red", {{440}}, false, 1.2}, {"blue", {{880}}, false, 1.2},
                                          {"lime", {{660}}, false, 1.2}};
    struct Muxer {
        const char* name;
        QStringList arguments;  // the piece name's pattern follows
        const char* last;       // the output, when not the pieces
    } muxers[] = {
        {"segment muxer", {QStringLiteral("-f"), QStringLiteral("segment"), QStringLiteral("-segment_time"), QStringLiteral("1.2")}, nullptr},
        {"HLS muxer",
         {QStringLiteral("-f"), QStringLiteral("hls"), QStringLiteral("-hls_time"), QStringLiteral("1.2"),
          QStringLiteral("-hls_list_size"), QStringLiteral("0"), QStringLiteral("-hls_segment_filename")},
         "list.m3u8"},
    };
    for (const Muxer& muxer : muxers) {
        SCOPED_TRACE(muxer.name);
        const QString folder = test::makeTempFolder(QStringLiteral("pieces"));
        QStringList args;
        QString graph;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                 << QStringLiteral("color=%1:s=320x180:r=25:d=1.2").arg(QLatin1String(stretches[i].colour))
                 << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                 << QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=1.2").arg(stretches[i].tracks[0].hertz);
            graph += QStringLiteral("[%1:v][%2:a]").arg(2 * i).arg(2 * i + 1);
        }
        args << QStringLiteral("-filter_complex") << graph + QStringLiteral("concat=n=3:v=1:a=1[v][a]")
             << QStringLiteral("-map") << QStringLiteral("[v]") << QStringLiteral("-map") << QStringLiteral("[a]")
             << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
             << QStringLiteral("-force_key_frames") << QStringLiteral("expr:gte(t,n_forced*1.2)") << QStringLiteral("-c:a")
             << QStringLiteral("aac") << QStringLiteral("-ac") << QStringLiteral("2") << muxer.arguments
             << QDir(folder).filePath(QStringLiteral("piece%d.ts"));
        if (muxer.last) args << QDir(folder).filePath(QLatin1String(muxer.last));
        const QString error = runFfmpeg(args);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        std::vector<VideoItem> items;
        for (int i = 0; i < 3; ++i) {
            const QString piece = QDir(folder).filePath(QStringLiteral("piece%1.ts").arg(i));
            ASSERT_TRUE(QFileInfo::exists(piece)) << piece.toStdString();
            items.push_back(test::joinClip(piece, i));
        }
        ASSERT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("piece3.ts"))));
        test::StageLog log;
        const QString joined = joinedBy(items, folder, JoinRoute::concatCopy, log);
        if (joined.isEmpty()) continue;
        const std::string trace = log.joined().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("FFmpeg concat copy: pieces of one recording"))) << trace;
        EXPECT_FALSE(log.contains(QStringLiteral("encoded again"))) << trace;
        expectSoundAtCuts(joined, stretches, {{{440}, {880}, {660}}}, trace);
        // Every picture once: the recording's 90, none repeated at a seam.
        EXPECT_EQ(test::decodeVideo(joined).frames.size(), 90u) << trace;
    }
}

// A join whose every route writes a file the check refuses (here each route is handed the
// check's refusal of a file whose second clip's sound plays 70 ms late) ends with a sentence that
// names the clip and what is wrong, as the window and the runner's line show it: not an error
// number.
TEST(VideoJoinerCutSound, AJoinNoRouteCanWriteEndsWithASentenceNamingTheClip) {
    const QString folder = test::makeTempFolder(QStringLiteral("cutnoroute"));
    const HandJoined late = handJoined(folder, red48, {"blue", {{880}}}, 0.07);
    std::exception_ptr refusal;
    try {
        validateJoinedOutput(late.file, 25, {320, 180}, {}, std::nullopt, 0, false, {}, {}, std::nullopt, std::nullopt,
                             late.cuts);
    } catch (const SoundOutOfStepError&) {
        refusal = std::current_exception();
    }
    ASSERT_TRUE(refusal);
    int routes = 0;
    setRouteHookForTesting([&](JoinRoute, bool) {
        ++routes;
        std::rethrow_exception(refusal);
    });
    const std::vector<VideoItem> clips{test::joinClip(late.cuts[0].source, 0), test::joinClip(late.cuts[1].source, 1)};
    test::StageLog log;
    try {
        join(clips, LayoutMode::automatic, std::nullopt, QDir(folder).filePath(QStringLiteral("out.mp4")),
             std::make_shared<JoinCancellationToken>(), log.callback());
        ADD_FAILURE() << "the join passed";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.value(), EngineErrorCode::notJoined);
        const QString sentence = describe(error);
        EXPECT_TRUE(sentence.startsWith(QStringLiteral("\u201cb.mp4\u201d cannot be joined with its sound in step: ")))
            << sentence.toStdString();
        EXPECT_TRUE(sentence.contains(QStringLiteral("silence"))) << sentence.toStdString();
        EXPECT_EQ(describeFailure(error), sentence);
        // The log keeps the check's own line.
        EXPECT_TRUE(describeDetail(error).startsWith(QStringLiteral("Output validate: sound out of step at clip 2")))
            << describeDetail(error).toStdString();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "failed with: " << describe(error).toStdString();
    }
    setRouteHookForTesting({});
    EXPECT_GE(routes, 2) << log.joined().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("out.mp4"))));
}
