// How the grouped chunk route cuts a clip list into runs of neighbouring like clips.

#include "Engines/Join/VideoJoinerGrouped.h"

#include <gtest/gtest.h>

#include <QTransform>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

// Checks how buildRotationGroups cuts a list of join profiles into runs and how chunkAudio chooses
// between keeping the source sound and one uniform format. The profiles are built by hand on
// made-up paths: makeClip and makeProfile give alike clips, so a test changes only what it is
// about, and names reduces the groups to display names for comparison. Order matters throughout,
// because a clip can share a group only with its direct neighbours.
VideoItem makeClip(const QString& name, VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    return VideoItem(QStringLiteral("/clips/") + name + QStringLiteral(".mp4"), name, QStringLiteral("/clips"),
                     std::nullopt, std::nullopt, {}, 0, rotation, std::nullopt, 2.0);
}

// Natural and normalized size start out equal, as for an upright clip; a test that needs them to
// differ overwrites one afterwards.
JoinAssetProfile makeProfile(const VideoItem& clip, QSizeF size = {1920, 1080}, double rate = 25,
                             std::optional<std::int64_t> sampleRate = 48000) {
    JoinAssetProfile p{clip};
    p.duration = 2;
    p.naturalSize = size;
    p.normalizedSize = size;
    p.videoCodec = fourCC("avc1");
    p.frameRate = rate;
    // The three audio fields are set together or left unset together, so passing std::nullopt as
    // the rate makes a clip without sound.
    if (sampleRate) {
        p.audioCodec = fourCC("aac ");
        p.audioChannels = 2;
        p.audioSampleRate = sampleRate;
    }
    return p;
}

// The groups as lists of clip names.
std::vector<std::vector<QString>> names(const std::vector<JoinGroup>& groups) {
    std::vector<std::vector<QString>> out;
    for (const JoinGroup& group : groups) {
        std::vector<QString> run;
        for (const VideoItem& clip : group.clips) run.push_back(clip.displayName);
        out.push_back(run);
    }
    return out;
}

using Names = std::vector<std::vector<QString>>;

}  // namespace

TEST(VideoJoinerGrouped, NeighboursWithTheSameTurnAndSignatureShareAGroup) {
    const VideoItem a = makeClip("A"), b = makeClip("B"), c = makeClip("C", VideoItem::Rotation::right),
                    d = makeClip("D");
    // D equals A and B in every compared field, but C's turn lies between them, so D starts a
    // group of its own instead of going back to the first.
    const auto groups = buildRotationGroups({makeProfile(a), makeProfile(b), makeProfile(c), makeProfile(d)});
    EXPECT_EQ(names(groups), (Names{{"A", "B"}, {"C"}, {"D"}}));
    // Fatal on purpose: the EXPECT above carries on after a mismatch, and groups[2] must exist
    // before it is read.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].rotation, VideoItem::Rotation::none);
    EXPECT_EQ(groups[1].rotation, VideoItem::Rotation::right);
    EXPECT_EQ(groups[2].rotation, VideoItem::Rotation::none);

    // No clips give no groups, not one empty group.
    EXPECT_TRUE(buildRotationGroups({}).empty());
}

TEST(VideoJoinerGrouped, SignatureDifferencesSplitGroups) {
    struct Case {
        const char* what;
        // Edits the second profile only, so a split can come from nothing but this change.
        std::function<void(JoinAssetProfile&)> changeSecond;
        bool together;
    } cases[] = {
        {"identical", [](JoinAssetProfile&) {}, true},
        {"audio sample rate", [](JoinAssetProfile& p) { p.audioSampleRate = 44100; }, false},
        {"audio channels", [](JoinAssetProfile& p) { p.audioChannels = 1; }, false},
        {"audio codec", [](JoinAssetProfile& p) { p.audioCodec = fourCC(".mp3"); }, false},
        {"no audio",
         [](JoinAssetProfile& p) {
             p.audioCodec.reset();
             p.audioChannels.reset();
             p.audioSampleRate.reset();
         },
         false},
        {"video codec", [](JoinAssetProfile& p) { p.videoCodec = fourCC("hvc1"); }, false},
        {"frame rate 30", [](JoinAssetProfile& p) { p.frameRate = 30; }, false},
        {"frame rate 25.4 normalizes to 25", [](JoinAssetProfile& p) { p.frameRate = 25.4; }, true},
        {"size by a fraction that rounds alike", [](JoinAssetProfile& p) { p.normalizedSize = {1920.4, 1080}; }, true},
        {"size", [](JoinAssetProfile& p) { p.normalizedSize = {1280, 720}; }, false},
        {"rotation", [](JoinAssetProfile& p) { p.clip.rotation = VideoItem::Rotation::left; }, false},
        // One run's filter makes one pixel shape square.
        {"pixel aspect", [](JoinAssetProfile& p) { p.pixelAspect = PixelShape(4, 3); }, false},
    };
    for (const Case& c : cases) {
        JoinAssetProfile first = makeProfile(makeClip("A"));
        // 1919.6 and the 1920.4 of the fraction case both round to 1920 and stay together; cutting
        // off the fraction would give 1919 and 1920 and split them.
        first.normalizedSize = {1919.6, 1080};
        JoinAssetProfile second = makeProfile(makeClip("B"));
        second.normalizedSize = {1919.6, 1080};
        // Runs after the size is set, otherwise the two size cases would be overwritten.
        c.changeSecond(second);
        EXPECT_EQ(buildRotationGroups({first, second}).size(), c.together ? 1u : 2u) << c.what;
    }
}

// The concat demuxer gives the whole list the first file's display matrix, so a clip turned by
// its metadata and an upright clip of the same displayed size must not share a run.
TEST(VideoJoinerGrouped, SourceOrientationSplitsGroupsOfTheSameDisplayedSize) {
    JoinAssetProfile turned = makeProfile(makeClip("turned"), {1080, 1920});
    // The stored frame lies on its side, while normalizedSize stays 1080x1920, the same as the
    // upright clip's.
    turned.naturalSize = {1920, 1080};
    // Maps (x, y) to (1080 - y, x), a quarter turn: the stored corner (1920, 1080) lands on (0,
    // 1920). The shift by 1080 keeps the picture at positive coordinates.
    turned.preferredTransform = QTransform(0, 1, -1, 0, 1080, 0);
    JoinAssetProfile upright = makeProfile(makeClip("upright"), {1080, 1920});
    JoinAssetProfile turnedToo = turned;
    turnedToo.clip = makeClip("turned2");

    EXPECT_EQ(names(buildRotationGroups({turned, upright, turnedToo})), (Names{{"turned"}, {"upright"}, {"turned2"}}));
    // Without the upright clip between them the two turned clips share a run, so it is the
    // difference in orientation that splits, not the turn itself.
    EXPECT_EQ(names(buildRotationGroups({turned, turnedToo})), (Names{{"turned", "turned2"}}));
}

TEST(VideoJoinerGrouped, EveryClipLandsInExactlyOneGroupInOrder) {
    // Only the middle one of three is rotated: three groups.
    const VideoItem a = makeClip("A"), b = makeClip("B", VideoItem::Rotation::right), c = makeClip("C");
    EXPECT_EQ(names(buildRotationGroups({makeProfile(a), makeProfile(b), makeProfile(c)})),
              (Names{{"A"}, {"B"}, {"C"}}));
    // All rotated right alike: one group with that rotation.
    const VideoItem x = makeClip("X", VideoItem::Rotation::right), y = makeClip("Y", VideoItem::Rotation::right);
    const auto rotated = buildRotationGroups({makeProfile(x), makeProfile(y)});
    EXPECT_EQ(names(rotated), (Names{{"X", "Y"}}));
    EXPECT_EQ(rotated[0].rotation, VideoItem::Rotation::right);
}

TEST(VideoJoinerGrouped, TheLastClipsProfileIsTheFirstOneWithItsId) {
    // The same clip twice: its first profile stands for it.
    const VideoItem a = makeClip("A");
    JoinAssetProfile first = makeProfile(a);
    // Holds the same clip as first, hence the same id, but its other size makes it start a second
    // group.
    JoinAssetProfile again = makeProfile(a, {1280, 720});
    const VideoItem b = makeClip("B");
    // B is compared with A's first profile (1920x1080), not with the 1280x720 one.
    const auto groups = buildRotationGroups({first, again, makeProfile(b)});
    // The second A opens a new group because 1280x720 differs from 1920x1080. B then follows it,
    // since looking up the last clip's id finds the 1920x1080 profile; comparing with the nearer
    // profile would give three groups.
    EXPECT_EQ(names(groups), (Names{{"A"}, {"A", "B"}}));
}

// The final concat stream-copies the chunks: their audio must share one format.
TEST(VideoJoinerGrouped, ChunkAudioIsUniformWhenTheClipsAudioDiffers) {
    const JoinAssetProfile stereo48 = makeProfile(makeClip("A"));
    const JoinAssetProfile mono44 = [] {
        JoinAssetProfile p = makeProfile(makeClip("B"), {1920, 1080}, 25, 44100);
        p.audioChannels = 1;
        return p;
    }();
    const JoinAssetProfile silent = makeProfile(makeClip("C"), {1920, 1080}, 25, std::nullopt);
    const JoinAssetProfile silentToo = makeProfile(makeClip("D"), {1280, 720}, 30, std::nullopt);

    EXPECT_EQ(chunkAudio({}), ChunkAudio::asSource);
    // Size and frame rate differ here but the sound is alike, so picture differences do not count.
    EXPECT_EQ(chunkAudio({stereo48, makeProfile(makeClip("E"), {1080, 1920}, 30)}), ChunkAudio::asSource);
    EXPECT_EQ(chunkAudio({silent, silentToo}), ChunkAudio::asSource);
    EXPECT_EQ(chunkAudio({stereo48, mono44}), ChunkAudio::uniform);
    EXPECT_EQ(chunkAudio({stereo48, silent}), ChunkAudio::uniform);
    // Both orders are checked, so the answer must not depend on whether the first clip has sound.
    EXPECT_EQ(chunkAudio({silent, stereo48}), ChunkAudio::uniform);
}
