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
// stored as its last sample, with no length.
QString captionedClip(const QString& folder) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.5;
    const QString scc = QDir(folder).filePath(QStringLiteral("cues.scc"));
    test::writeFile(scc, "Scenario_SCC V1.0\n\n"
                         "00:00:00:05\t9420 9420 94ae 94ae 9452 9452 97a2 97a2 c8e5 ecec ef80 942c 942c 942f 942f\n\n"
                         "00:00:01:10\t942c 942c\n\n");
    const QString mov = QDir(folder).filePath(QStringLiteral("captioned.mov"));
    const auto run = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-y", "-i", test::clip(spec), "-f", "scc", "-i",
                                                            scc, "-map", "0:v", "-map", "0:a", "-map", "1", "-c", "copy", mov});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return run.status.success() ? mov : QString();
}

struct Packet {
    double at;
    QByteArray firstPair;  // its first three bytes
};

std::vector<Packet> packetsOf(const QString& path) {
    std::vector<Packet> packets;
    const libav::InputFile file = libav::InputFile::open(path);
    const libav::PacketPtr packet = libav::makePacket();
    while (av_read_frame(file.get(), packet.get()) >= 0) {
        const AVStream* stream = file->streams[packet->stream_index];
        packets.push_back({double(packet->pts) * av_q2d(stream->time_base),
                           QByteArray(reinterpret_cast<const char*>(packet->data), std::min(packet->size, 3))});
        av_packet_unref(packet.get());
    }
    return packets;
}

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

    const QByteArray load("\xFC\x94\x20", 3), clear("\xFC\x94\x2C", 3);
    const std::vector<Packet> expected{{0.165, load}, {1.33, clear}, {1.665, load},
                                       {2.5, clear},  {2.665, load}, {3.83, clear}};
    const std::vector<Packet> written = packetsOf(placed[0].path);
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(written[i].at, expected[i].at, 0.001) << i;
        EXPECT_EQ(written[i].firstPair, expected[i].firstPair) << i;
    }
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
