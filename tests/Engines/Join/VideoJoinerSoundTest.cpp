// Where the clips' sound tracks go in a joined file, and the argument lists that put them there:
// the joined file's played track carries each clip's played track, further tracks go by
// language (else by order), a clip without a track there gives silence; a copy only of clips whose
// tracks are already in place; subtitles MP4 cannot hold never stop a copy.

#include "Engines/Join/VideoJoinerGrouped.h"
#include "Engines/Join/VideoJoinerSound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

const QString kList = QStringLiteral("/tmp/kivo-join-ffmpeg-X/concat.txt");
const QString kChunk = QStringLiteral("/tmp/kivo-join-grouped-Y/chunk-000.mp4");

// "eng*" is an English track flagged default; "und" or "" a track without a language.
MediaTrack track(const char* text, int channels = 2) {
    QString name = QString::fromLatin1(text);
    MediaTrack t;
    t.mediaType = MediaType::audio;
    t.isDefault = name.endsWith(QLatin1Char('*'));
    if (t.isDefault) name.chop(1);
    t.languageCode = name;
    t.audioChannels = channels;
    t.audioSampleRate = 48000;
    return t;
}

std::vector<MediaTrack> tracks(std::initializer_list<const char*> names) {
    std::vector<MediaTrack> list;
    for (const char* name : names) list.push_back(track(name));
    return list;
}

// The plan's tracks as "eng deu*".
std::string describeTracks(const SoundTrackPlan& plan) {
    std::string text;
    for (const MediaTrack& t : plan.tracks) {
        if (!text.empty()) text += ' ';
        text += (t.languageCode.isEmpty() ? QStringLiteral("-") : t.languageCode).toStdString();
        if (t.isDefault) text += '*';
    }
    return text;
}

using Places = std::vector<std::vector<std::optional<std::size_t>>>;

// A profile carrying only sound tracks.
JoinAssetProfile soundOnly(std::vector<MediaTrack> sound) {
    JoinAssetProfile profile{VideoItem(QStringLiteral("/t/clip.mp4"), QStringLiteral("clip.mp4"), QStringLiteral("/t"),
                                       std::nullopt, std::nullopt, {}, 0)};
    profile.soundTracks = std::move(sound);
    return profile;
}
constexpr std::nullopt_t silence = std::nullopt;

}  // namespace

TEST(VideoJoinerSoundTrackPlan, PlayedTrackCarriesEveryClipsPlayedTrackAndFurtherTracksMatch) {
    const struct {
        const char* name;
        std::vector<std::vector<MediaTrack>> clips;
        std::string tracks;  // the joined file's, the played one starred
        std::size_t played;
        Places sources;
        std::vector<bool> inPlace;
    } cases[] = {
        {"one track each", {tracks({"und"}), tracks({"eng"})}, "und", 0, {{0}, {0}}, {true, true}},
        {"no sound at all", {{}, {}}, "", 0, {{}, {}}, {true, true}},
        {"one clip without sound", {tracks({"eng"}), {}}, "eng", 0, {{0}, {silence}}, {true, true}},
        {"same two tracks", {tracks({"eng", "deu*"}), tracks({"eng", "deu*"})}, "eng deu*", 1, {{0, 1}, {0, 1}},
         {true, true}},
        // The later clip's only track is its played one: it goes under the joined played track.
        {"two tracks, then one", {tracks({"eng", "deu*"}), tracks({"und"})}, "eng deu*", 1,
         {{0, 1}, {silence, 0}}, {true, false}},
        {"one track, then two", {tracks({"und"}), tracks({"eng", "deu*"})}, "eng deu*", 1,
         {{silence, 0}, {0, 1}}, {false, true}},
        {"tracks in another order", {tracks({"deu*", "eng"}), tracks({"eng", "deu*"})}, "deu* eng", 0,
         {{0, 1}, {1, 0}}, {true, false}},
        // A language the joined file has no track of gets a track of its own.
        {"a language of its own", {tracks({"eng*", "deu"}), tracks({"eng*", "fra"})}, "eng* deu fra", 0,
         {{0, 1, silence}, {0, silence, 1}}, {false, false}},
        // Without languages the further tracks go by order.
        {"by order", {tracks({"und*", "und", "und"}), tracks({"und", "und*", "und"})}, "und* und und", 0,
         {{0, 1, 2}, {1, 0, 2}}, {true, false}},
        // None flagged: the first is played and the joined file flags none.
        {"no default flags", {tracks({"eng", "deu"}), tracks({"eng", "deu"})}, "eng deu", 0, {{0, 1}, {0, 1}},
         {true, true}},
        // Only the played one keeps the flag.
        {"two flagged", {tracks({"eng*", "deu*"}), tracks({"eng*", "deu*"})}, "eng* deu", 0, {{0, 1}, {0, 1}},
         {true, true}},
        {"the clip with the most tracks gives the plan",
         {tracks({"eng*"}), tracks({"eng", "deu*", "fra"}), {}}, "eng deu* fra", 1,
         {{silence, 0, silence}, {0, 1, 2}, {silence, silence, silence}}, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SoundTrackPlan plan = soundTrackPlan(c.clips);
        EXPECT_EQ(describeTracks(plan), c.tracks);
        EXPECT_EQ(plan.played, c.played);
        EXPECT_EQ(plan.sources, c.sources);
        for (std::size_t i = 0; i < c.inPlace.size(); ++i) EXPECT_EQ(plan.inPlace(i), c.inPlace[i]) << "clip " << i;
    }
}

TEST(VideoJoinerSoundTrackPlan, TraceNamesWhereEachClipsTracksGo) {
    const std::vector<MediaTrack> two = tracks({"eng", "deu*"});
    const std::vector<MediaTrack> one = tracks({""});
    const SoundTrackPlan plan = soundTrackPlan({two, one, {}});
    EXPECT_EQ(soundPlacementLine(QStringLiteral("a.mkv"), plan, 0, two),
              QStringLiteral("Join sound: a.mkv plays its track 2 of 2 (deu, default) on track 2 (deu, default); its "
                             "track 1 (eng) on track 1 (eng)"));
    EXPECT_EQ(soundPlacementLine(QStringLiteral("b.mp4"), plan, 1, one),
              QStringLiteral("Join sound: b.mp4 plays its track 1 of 1 on track 2 (deu, default); silence on track 1 "
                             "(eng)"));
    EXPECT_EQ(soundPlacementLine(QStringLiteral("c.mp4"), plan, 2, {}),
              QStringLiteral("Join sound: c.mp4 has no sound track, silence on every track"));
}

TEST(VideoJoinerSoundTrackPlan, ChunksOfSeveralTracksMapEachTrackInPlaceOrSilence) {
    const QStringList hardware = hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::none, 25,
                                                       3'400'000, fourCC("aac "));
    // A join of one track: nothing changes.
    EXPECT_EQ(withChunkSound(hardware, {}, 4), hardware);

    ChunkSound sound{{std::nullopt, 2, track("eng")}, {0, 1, track("deu*")}};
    const QStringList silentFirst = withChunkSound(hardware, sound, 4);
    SCOPED_TRACE(silentFirst.join(' ').toStdString());
    // The silent input right after the list, the group's played track on the joined track 2.
    EXPECT_EQ(silentFirst.mid(0, 13), hardware.mid(0, 13));
    EXPECT_EQ(silentFirst.mid(13, 6), QStringList({"-f", "lavfi", "-t", "5.000", "-i", "anullsrc=r=48000:cl=stereo"}));
    EXPECT_EQ(silentFirst.mid(19, 6), QStringList({"-map", "0:v:0", "-map", "1:a:0", "-map", "0:a:0"}));
    EXPECT_FALSE(silentFirst.contains(QStringLiteral("0:a?")));
    const qsizetype audio = silentFirst.lastIndexOf(QStringLiteral("pipe:1")) + 1;
    EXPECT_EQ(silentFirst.mid(audio),
              QStringList({"-af", "aresample=async=1:first_pts=0,apad", "-c:a", "aac", "-b:a", "128k", "-ar", "48000",
                           "-ac:a:0", "2", "-ac:a:1", "1", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
                           "language=deu", "-disposition:a:0", "0", "-disposition:a:1", "default", kChunk}));

    // Every track there: no silent input, the tracks swapped into place.
    sound[0].source = 1;
    const QStringList swapped = withChunkSound(hardware, sound, 4);
    EXPECT_FALSE(swapped.contains(QStringLiteral("lavfi")));
    EXPECT_EQ(swapped.mid(13, 6), QStringList({"-map", "0:v:0", "-map", "0:a:1", "-map", "0:a:0"}));
    EXPECT_EQ(swapped.last(), kChunk);
}

TEST(VideoJoinerSoundTrackPlan, ChunkTracksKeepTheChannelsTheirClipsShare) {
    // Joined track 1: stereo, the second clip silent; track 2: 5.1 and the second clip's played
    // stereo; track 3: mono and 5.1. Tracks whose clips disagree are written as stereo.
    const JoinAssetProfile first = soundOnly({track("eng", 2), track("deu*", 6), track("fra", 1)});
    const JoinAssetProfile second = soundOnly({track("eng*", 2), track("fra", 6)});
    const std::vector<JoinAssetProfile> profiles{first, second};
    const SoundTrackPlan plan = soundTrackPlan(soundTracksOf(profiles));
    ASSERT_EQ(describeTracks(plan), "eng deu* fra");
    const ChunkSound sound = chunkSound(plan, 1, profiles);
    ASSERT_EQ(sound.size(), 3u);
    EXPECT_EQ(sound[0].source, std::optional<std::size_t>(silence));
    EXPECT_EQ(sound[1].source, std::optional<std::size_t>(0));  // the played track: eng, on the joined deu
    EXPECT_EQ(sound[2].source, std::optional<std::size_t>(1));
    EXPECT_EQ(sound[0].channels, 2);
    EXPECT_EQ(sound[1].channels, 2);  // 5.1 and stereo: stereo
    EXPECT_EQ(sound[2].channels, 2);  // mono and 5.1: stereo
    EXPECT_TRUE(chunkSound(soundTrackPlan({tracks({"eng"})}), 0, {}).empty());

    const JoinAssetProfile surround = soundOnly({track("eng", 6), track("deu*", 1)});
    const std::vector<JoinAssetProfile> alike{surround, surround};
    const ChunkSound kept = chunkSound(soundTrackPlan(soundTracksOf(alike)), 0, alike);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].channels, 6);
    EXPECT_EQ(kept[1].channels, 1);
}

TEST(VideoJoinerSoundTrackPlan, FinalConcatOfChunksWithSeveralTracks) {
    EXPECT_EQ(finalConcatFilterGraph(2, 2),
              QStringLiteral("[0:v:0][0:a:0][0:a:1][1:v:0][1:a:0][1:a:1]concat=n=2:v=1:a=2[v][a0][a1]"));
    EXPECT_EQ(finalConcatFilterGraph(2, 1), finalConcatFilterGraph(2));

    const QStringList chunks{QStringLiteral("/t/chunk-000.mp4"), QStringLiteral("/t/chunk-001.mp4")};
    // One track: the list of a join without tracks named.
    EXPECT_EQ(finalConcatEncodeArgs(chunks, kChunk, 25, 3'400'000, tracks({"eng*"})),
              finalConcatEncodeArgs(chunks, kChunk, 25, 3'400'000));
    const QStringList two = finalConcatEncodeArgs(chunks, kChunk, 25, 3'400'000, tracks({"eng", "deu*"}));
    SCOPED_TRACE(two.join(' ').toStdString());
    const qsizetype maps = two.indexOf(QStringLiteral("[v]"));
    ASSERT_GT(maps, 0);
    EXPECT_EQ(two.mid(maps - 1, 6), QStringList({"-map", "[v]", "-map", "[a0]", "-map", "[a1]"}));
    for (const char* label : {"language=eng", "language=deu", "default"}) {
        EXPECT_TRUE(two.contains(QString::fromLatin1(label))) << label;
    }
    const std::vector<ConcatList::Entry> entries{{chunks[0], 4.0}, {chunks[1], 4.0}};
    const QStringList copy = finalConcatCopyArgs(kList, kChunk, entries, tracks({"eng", "deu*"}));
    EXPECT_TRUE(copy.contains(QStringLiteral("[a1]")));
    EXPECT_TRUE(copy.contains(QStringLiteral("-metadata:s:a:1")));
    EXPECT_EQ(copy.at(copy.indexOf(QStringLiteral("-filter_complex")) + 1), stitchedSoundGraph({4.0, 4.0}, 2));
    EXPECT_TRUE(stitchedSoundGraph({4.0, 4.0}, 2).endsWith(QStringLiteral("[s0_1][s1_1]concat=n=2:v=0:a=1[a1]")));
    EXPECT_EQ(finalConcatCopyArgs(kList, kChunk, entries, tracks({"eng*"})), finalConcatCopyArgs(kList, kChunk, entries));
}

TEST(VideoJoinerSoundTrackPlan, CopyArgumentsCarrySubtitlesMp4CanHoldAndLeaveOutTheRest) {
    const QString head = QStringLiteral("-hide_banner -stats_period 0.5 -y -fflags +genpts -f concat -safe 0 -i "
                                        "/t/concat.txt ");
    const QString tail = QStringLiteral("-avoid_negative_ts make_zero -movflags +faststart -fps_mode cfr -shortest "
                                        "-progress pipe:1 /o/out.mp4");
    const CopiedSubtitle srt{SubtitleCarry::movText, QStringLiteral("subrip")};
    const CopiedSubtitle pgs{SubtitleCarry::leftOut, QStringLiteral("hdmv_pgs_subtitle")};
    const CopiedSubtitle text{SubtitleCarry::copy, QStringLiteral("mov_text")};
    const struct {
        const char* name;
        std::vector<MediaTrack> sound;
        std::vector<CopiedSubtitle> subtitles;
        QString streams;
    } cases[] = {
        // What MP4 holds as it is changes nothing: ffmpeg's own choice for one track.
        {"one track, MP4 text", tracks({"eng"}), {text}, QStringLiteral("-c copy ")},
        {"one track, no subtitles", tracks({"eng"}), {}, QStringLiteral("-c copy ")},
        {"two tracks, MP4 text", tracks({"eng", "deu*"}), {text},
         QStringLiteral("-map 0:v:0 -map 0:a -map 0:s? -c copy -disposition:a:0 0 -disposition:a:1 default ")},
        {"one track, SRT", tracks({"eng"}), {srt},
         QStringLiteral("-map 0:v:0 -map 0:a? -map 0:s:0 -c copy -c:s:0 mov_text ")},
        {"two tracks, PGS and SRT", tracks({"eng", "deu*"}), {pgs, srt},
         QStringLiteral("-map 0:v:0 -map 0:a -map 0:s:1 -c copy -c:s:0 mov_text -disposition:a:0 0 -disposition:a:1 "
                        "default ")},
        {"two tracks, PGS only", tracks({"eng", "deu*"}), {pgs},
         QStringLiteral("-map 0:v:0 -map 0:a -c copy -disposition:a:0 0 -disposition:a:1 default ")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(concatCopyArguments(QStringLiteral("/t/concat.txt"), QStringLiteral("/o/out.mp4"), std::nullopt,
                                      c.sound, c.subtitles)
                      .join(QLatin1Char(' ')),
                  head + c.streams + tail)
            << c.name;
    }
}

namespace {

// A clip's AAC packets at 48 kHz as a copy meets them on the joined timeline: `priming` packets
// before `cut` (hidden by its edit list), then `count` more from the cut on.
CopiedSoundPackets aacPackets(double cut, int priming, int count) {
    CopiedSoundPackets packets;
    const double length = 1024.0 / 48000;
    for (int i = -priming; i < count; ++i) {
        packets.at.push_back(cut + i * length);
        packets.length.push_back(length);
    }
    return packets;
}

}  // namespace

TEST(VideoJoinerCopiedSound, WholePacketsPlaceEachClipsSoundWithinHalfAPacketOfItsCut) {
    const double packet = 1024.0 / 48000;
    struct Case {
        const char* name;
        std::vector<CopiedSoundPackets> clips;
        std::vector<double> pictures;
        double plainWorst;  // every packet copied: how far off the worst cut plays (late positive)
        bool placed;        // whole packets place it within half a packet
    };
    // 1 s clips of 47 packets from their cut (48000 samples and the last one's padding).
    std::vector<CopiedSoundPackets> five;
    std::vector<double> fiveCuts;
    for (int c = 0; c < 5; ++c) {
        five.push_back(aacPackets(c, 1, 47));
        fiveCuts.push_back(c);
    }
    const Case cases[] = {
        // Each later clip's priming and the padding before it play at its cut: 4 cuts of about 24 ms.
        {"five AAC clips", five, fiveCuts, 4 * (packet + 47 * packet - 1), true},
        // The second clip's sound runs 0.3 s past its picture (the demuxer places the next clip after it).
        {"sound longer than the picture", {aacPackets(0, 1, 61), aacPackets(1.3, 1, 47)}, {0, 1.3}, packet + 61 * packet - 1.3, true},
        // Pieces of one recording: the sound runs on with no priming between.
        {"pieces", {aacPackets(0, 1, 56), aacPackets(56 * packet, 0, 56)}, {0, 1.2}, 0, true},
        // The first clip's sound stops 0.2 s before the next picture: packets cannot fill a gap.
        {"a gap", {aacPackets(0, 1, 37), aacPackets(1, 1, 47)}, {0, 1}, 38 * packet - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(everyPacket(c.clips).worst, c.plainWorst, 1e-9);
        const PacketPlacement placed = placedPackets(c.clips, c.pictures);
        ASSERT_EQ(placed.kept.size(), c.clips.size());
        EXPECT_EQ(std::abs(placed.worst) <= packet / 2 + 1e-9, c.placed) << placed.worst;
        // The first clip keeps its priming (the joined file's edit list hides it); a later one's
        // starts at its cut.
        EXPECT_EQ(placed.kept.front().first, 0u);
        for (std::size_t i = 1; i < c.clips.size() && c.placed; ++i) {
            const double first = c.clips[i].at[placed.kept[i].first];
            EXPECT_NEAR(first, c.pictures[i], packet / 2) << "clip " << i + 1;
        }
    }
}
