// test-label: media
// Line-21 captions of a copy placed by the join: each clip's caption samples at its place on the
// concat list's clock, its stored clear kept (a sample of no length at the track's end), and its
// captions cleared at its cut where the clip is cut before its clear. (The whole join, decoded to
// text: VideoJoinerSoundTracksMediaTest.)

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/LibavInput.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

// A 1.5 s MOV whose caption track shows "Hello" from 0.165 s until its clear at 1.33 s, the clear
// stored as its last sample, with no length; or, `uncleared`, never cleared, the track ending at
// 1 s with null pairs.
QString captionedClip(const QString& folder, bool uncleared = false) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.5;
    const QString scc = QDir(folder).filePath(QStringLiteral("cues.scc"));
    test::writeFile(scc, QByteArray("Scenario_SCC V1.0\n\n"
                                    "00:00:00:05\t9420 9420 94ae 94ae 9452 9452 97a2 97a2 c8e5 ecec ef80 942c 942c 942f "
                                    "942f\n\n") +
                             (uncleared ? "00:00:01:00\t8080 8080\n\n" : "00:00:01:10\t942c 942c\n\n"));
    const QString mov = QDir(folder).filePath(uncleared ? QStringLiteral("uncleared.mov") : QStringLiteral("captioned.mov"));
    const auto run = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-y", "-i", test::clip(spec), "-f", "scc", "-i",
                                                            scc, "-map", "0:v", "-map", "0:a", "-map", "1", "-c", "copy", mov});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return run.status.success() ? mov : QString();
}

struct Packet {
    double at;
    QByteArray firstPair;  // its first three bytes
    QByteArray lastPair;   // its last three bytes
};

// Expects the caption file's packets, in order.
void expectPackets(const QString& path, const std::vector<Packet>& expected) {
    std::vector<Packet> written;
    const libav::InputFile file = libav::InputFile::open(path);
    const libav::PacketPtr packet = libav::makePacket();
    while (av_read_frame(file.get(), packet.get()) >= 0) {
        const AVStream* stream = file->streams[packet->stream_index];
        const QByteArray bytes(reinterpret_cast<const char*>(packet->data), packet->size);
        written.push_back({double(packet->pts) * av_q2d(stream->time_base), bytes.left(3), bytes.right(3)});
        av_packet_unref(packet.get());
    }
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(written[i].at, expected[i].at, 0.001) << i;
        EXPECT_EQ(written[i].firstPair, expected[i].firstPair) << i;
        EXPECT_EQ(written[i].lastPair, expected[i].lastPair) << i;
    }
}

// Line-21 commands: resume caption loading, end of caption (show it), erase the shown caption,
// erase the loaded one (the join's clear ends with it), a null pair.
const QByteArray kLoad("\xFC\x94\x20", 3), kShow("\xFC\x94\x2F", 3), kClear("\xFC\x94\x2C", 3),
    kErase("\xFC\x94\xAE", 3), kNull("\xFC\x80\x80", 3);

}  // namespace

// Three clips at 0, 1.5 and 2.5 s on the list's clock, the second cut at 1 s, before its clear:
// every caption at its clip's place, the stored clears kept, the cut one cleared at the cut.
TEST(VideoJoinerCaptions, EachClipsCaptionsArePlacedAtItsCutAndClearedThereAtTheLatest) {
    const QString folder = test::makeTempFolder(QStringLiteral("captions"));
    const QString clip = captionedClip(folder);
    ASSERT_FALSE(clip.isEmpty());
    const std::vector<CopiedSubtitle> subtitles = subtitlesForCopy(clip);
    ASSERT_EQ(subtitles.size(), 1u);
    const std::vector<ConcatList::Entry> entries{{clip, 1.5}, {clip, 1.0}, {clip, 1.5}};
    const std::vector<PlacedCaptions> placed = placedCaptions(entries, subtitles, folder);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].track, 0u);

    expectPackets(placed[0].path, {{0.165, kLoad, kShow},
                                   {1.33, kClear, kErase},
                                   {1.665, kLoad, kShow},
                                   {2.5, kClear, kErase},
                                   {2.665, kLoad, kShow},
                                   {3.83, kClear, kErase}});
}

// A caption never cleared ends where its track ends (before the cut).
TEST(VideoJoinerCaptions, ACaptionNeverClearedEndsWithItsTrack) {
    const QString folder = test::makeTempFolder(QStringLiteral("captions"));
    const QString clip = captionedClip(folder, true);
    ASSERT_FALSE(clip.isEmpty());
    const std::vector<PlacedCaptions> placed = placedCaptions({{clip, 1.5}, {clip, 1.5}}, subtitlesForCopy(clip), folder);
    ASSERT_EQ(placed.size(), 1u);
    expectPackets(placed[0].path, {{0.165, kLoad, kShow}, {1.0, kNull, kErase}, {1.665, kLoad, kShow}, {2.5, kNull, kErase}});
}

// A clip whose stream in the captions' place is not a caption track leaves the track to the list;
// other subtitles and clips without any are never read for captions.
TEST(VideoJoinerCaptions, OtherSubtitlesTakeTheListsTrack) {
    const QString folder = test::makeTempFolder(QStringLiteral("captions"));
    const QString clip = captionedClip(folder);
    ASSERT_FALSE(clip.isEmpty());
    std::vector<CopiedSubtitle> subtitles = subtitlesForCopy(clip);
    ASSERT_EQ(subtitles.size(), 1u);
    // A clip with a second sound track where the first has its captions: the list's track then.
    const QString other = QDir(folder).filePath(QStringLiteral("other.mov"));
    const auto run = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-y", "-i", clip, "-map", "0:v", "-map", "0:a",
                                                            "-map", "0:a", "-c", "copy", other});
    ASSERT_TRUE(run.status.success()) << run.standardError.toStdString();
    EXPECT_TRUE(placedCaptions({{clip, std::nullopt}, {other, std::nullopt}}, subtitles, folder).empty());
    subtitles[0].codecName = QStringLiteral("subrip");
    EXPECT_TRUE(placedCaptions({{clip, std::nullopt}, {clip, std::nullopt}}, subtitles, folder).empty());
    EXPECT_TRUE(placedCaptions({{clip, std::nullopt}}, {}, folder).empty());
}
