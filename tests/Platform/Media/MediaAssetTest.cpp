// test-label: media
#include "Platform/Media/MediaAsset.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;
using kivo::test::fixture;

namespace {

// One row of expected facts about a fixture's first video track. naturalSize is the stored picture
// size before any turn, so the portrait row expects 360 by 640 as stored, whereas the rotated
// fixtures further down are stored as 640 by 360.
struct CodecCase {
    Fixture which;
    const char* videoCode;
    double frameRate;
    QSizeF naturalSize;
};

// A case by its code and rate (printed byte by byte, its padding would be read uninitialised).
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.videoCode << " at " << c.frameRate; }

// Carries no state of its own. It gives TEST_P and INSTANTIATE_TEST_SUITE_P a common name, and
// both must use it for the rows to reach the test body.
class MediaAssetCodecTest : public ::testing::TestWithParam<CodecCase> {};

}  // namespace

TEST_P(MediaAssetCodecTest, ReportsTheCodeRateAndSizeOfTheFirstVideoTrack) {
    const CodecCase& c = GetParam();
    const MediaAsset asset(fixture(c.which));
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    ASSERT_TRUE(video);
    EXPECT_EQ(fourCCString(video->codecType()), QString::fromLatin1(c.videoCode));
    // NTSC rates are fractions: 30000/1001 is 29.97003, so an exact comparison with 29.97 would
    // fail. The tolerance of 0.01 still tells 29.97 from 30, which lie 0.03 apart.
    EXPECT_NEAR(video->nominalFrameRate, c.frameRate, 0.01);
    EXPECT_EQ(video->naturalSize, c.naturalSize);
    EXPECT_TRUE(video->hasFormatDescription());
    // Only a floor, because the exact rate depends on how the encoder compressed the picture.
    EXPECT_GT(video->estimatedDataRate, 10000.f);
    // The track's length and the asset's are asked for separately, since sound may end a little
    // before or after the picture. The margin of 0.1 s is two and a half frames at 25 frames per
    // second.
    EXPECT_NEAR(video->timeRange.duration.seconds(), 2.0, 0.1);
    EXPECT_NEAR(asset.duration().seconds(), 2.0, 0.1);
}

// The two HEVC rows differ only in their code, so a code worked out from the codec alone, rather
// than taken from the file, would fail one of them.
INSTANTIATE_TEST_SUITE_P(Fixtures, MediaAssetCodecTest,
                         ::testing::Values(CodecCase{Fixture::landscape2997, "avc1", 29.97, QSizeF(640, 360)},
                                           CodecCase{Fixture::landscape25, "avc1", 25.0, QSizeF(640, 360)},
                                           CodecCase{Fixture::portrait30, "avc1", 30.0, QSizeF(360, 640)},
                                           CodecCase{Fixture::hevcHvc1, "hvc1", 25.0, QSizeF(640, 360)},
                                           CodecCase{Fixture::hevcHev1, "hev1", 25.0, QSizeF(640, 360)}));

TEST(MediaAssetTest, AudioTrackFormatOfStereoAndMonoSources) {
    struct Case {
        Fixture which;
        double sampleRate;
        int channels;
    };
    for (const Case& c : {Case{Fixture::landscape2997, 48000, 2}, Case{Fixture::monoAudio44100, 44100, 1}}) {
        const MediaAsset asset(fixture(c.which));
        const std::optional<MediaTrack> audio = asset.firstTrack(MediaType::audio);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->codecType(), Codec::aac);
        // Codes have exactly four characters, so the trailing space is part of this one.
        EXPECT_EQ(fourCCString(audio->codecType()), QStringLiteral("aac "));
        EXPECT_EQ(audio->audioSampleRate, c.sampleRate);
        EXPECT_EQ(audio->audioChannels, c.channels);
        // Must hold before the next line dereferences the optional.
        ASSERT_TRUE(audio->formatDescriptions.front().audioStreamDescription);
        const AudioStreamDescription& description = *audio->formatDescriptions.front().audioStreamDescription;
        EXPECT_EQ(description.formatID, Codec::aac);
        EXPECT_EQ(description.sampleRate, c.sampleRate);
        EXPECT_EQ(description.channelsPerFrame, c.channels);
        // A default QSizeF is -1 by -1, so this asks for an explicit zero size on sound tracks,
        // not merely an unset one.
        EXPECT_EQ(audio->naturalSize, QSizeF(0, 0));
    }
    // A missing kind of track is an empty optional, not an error.
    EXPECT_FALSE(MediaAsset(fixture(Fixture::noAudio)).firstTrack(MediaType::audio));
}

TEST(MediaAssetTest, AudioOnlyFileHasNoVideoTrack) {
    const MediaAsset asset(fixture(Fixture::audioOnly));
    EXPECT_FALSE(asset.firstTrack(MediaType::video));
    ASSERT_TRUE(asset.firstTrack(MediaType::audio));
    EXPECT_EQ(asset.tracks().size(), 1u);
}

TEST(MediaAssetTest, RotatedSourcesDisplayTransposedWithTheFileTransform) {
    // ffmpeg 5.1 stores "rotate=90" as a display matrix that turns the picture a quarter
    // counter-clockwise (the display matrix angle is counter-clockwise), and "rotate=270" as a
    // quarter clockwise. ffmpeg's own autorotation agrees (see the image generator's test).
    struct Case {
        Fixture which;
        QTransform transform;
        int clockwiseDegrees;
    };
    // QTransform maps x to m11*x + m21*y and y to m12*x + m22*y. With (0, -1, 1, 0) the point (1,
    // 0) goes to (0, -1), which is upwards as y grows downwards: a quarter counter-clockwise,
    // hence 270 degrees clockwise. The second row has the signs swapped and gives 90.
    for (const Case& c : {Case{Fixture::rotated90, QTransform(0, -1, 1, 0, 0, 0), 270},
                          Case{Fixture::rotated270, QTransform(0, 1, -1, 0, 0, 0), 90}}) {
        const std::optional<MediaTrack> video = MediaAsset(fixture(c.which)).firstTrack(MediaType::video);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->naturalSize, QSizeF(640, 360));
        EXPECT_EQ(video->displaySize(), QSizeF(360, 640));
        EXPECT_EQ(video->rotationDegrees(), c.clockwiseDegrees);
        // Just the four entries that turn the picture are compared; an offset in the transform
        // would not fail the test.
        EXPECT_EQ(video->preferredTransform.m11(), c.transform.m11());
        EXPECT_EQ(video->preferredTransform.m12(), c.transform.m12());
        EXPECT_EQ(video->preferredTransform.m21(), c.transform.m21());
        EXPECT_EQ(video->preferredTransform.m22(), c.transform.m22());
    }
    const std::optional<MediaTrack> upright = MediaAsset(fixture(Fixture::landscape25)).firstTrack(MediaType::video);
    ASSERT_TRUE(upright);
    EXPECT_TRUE(upright->preferredTransform.isIdentity());
    EXPECT_EQ(upright->displaySize(), QSizeF(640, 360));
}

TEST(MediaAssetTest, PixelShapeGivesTheShownSizeBeforeTheTurn) {
    struct Case {
        const char* sampleAspect;
        int rotation;
        QSizeF shown;
    };
    // The pixel shape widens the stored width and leaves the height: 720 * 64/45 = 1024 and 720 *
    // 16/15 = 768. The turn then swaps the sides, so 1024 by 576 becomes 576 by 1024. Applied
    // after the turn, the shape would stretch the wrong side, giving 819.2 by 720.
    const Case cases[] = {
        {"64/45", 0, {1024, 576}},  // PAL 16:9
        {"16/15", 0, {768, 576}},   // PAL 4:3
        {"64/45", 90, {576, 1024}},
        {"", 0, {720, 576}},
    };
    for (const Case& c : cases) {
        kivo::test::ClipSpec spec;
        spec.width = 720;
        spec.height = 576;
        spec.seconds = 0.4;
        spec.audio = false;
        spec.sampleAspect = QString::fromLatin1(c.sampleAspect);
        spec.rotation = c.rotation;
        const auto track = MediaAsset(kivo::test::clip(spec)).firstTrack(MediaType::video);
        ASSERT_TRUE(track) << c.sampleAspect;
        EXPECT_EQ(track->naturalSize, QSizeF(720, 576)) << c.sampleAspect;
        EXPECT_EQ(track->shownSize(), c.shown) << c.sampleAspect << " turned " << c.rotation;
        // displaySize() follows the turn but not the pixel shape, so it stays at the stored
        // numbers, swapped for the turned row.
        EXPECT_EQ(track->displaySize(), c.rotation ? QSizeF(576, 720) : QSizeF(720, 576)) << c.sampleAspect;
    }
}

TEST(MediaAssetTest, SoundTracksKeepTheirLanguageAndDefaultFlag) {
    kivo::test::ClipSpec spec;
    spec.seconds = 0.4;
    spec.twoSoundTracks = true;
    std::vector<std::pair<QString, bool>> sound;
    // The asset outlives the loop: tracks() answers a reference into the asset's own load.
    const MediaAsset asset(kivo::test::clip(spec));
    for (const MediaTrack& track : asset.tracks()) {
        if (track.mediaType == MediaType::audio) sound.emplace_back(track.languageCode, track.isDefault);
    }
    // The order is that of the file, and the default flag sits on the second track, so taking the
    // first track for the default would fail here.
    const std::vector<std::pair<QString, bool>> expected{{"eng", false}, {"deu", true}};
    EXPECT_EQ(sound, expected);
}

TEST(MediaAssetTest, UnreadableFilesGiveAClearErrorEveryTime) {
    for (Fixture which : {Fixture::zeroByte, Fixture::notAVideo}) {
        const MediaAsset asset(fixture(which));
        // The second question goes to the same asset, so a failed load must not leave it answering
        // with empty tracks or another message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Caught by hand rather than with EXPECT_THROW because the message is checked too: it
            // must name the file and carry libav's own reason.
            try {
                asset.firstTrack(MediaType::video);
                ADD_FAILURE() << "no error for " << asset.path().toStdString();
            } catch (const Error& error) {
                const QString text = describe(error);
                EXPECT_TRUE(text.contains(QFileInfo(asset.path()).fileName())) << text.toStdString();
                EXPECT_TRUE(text.contains(QStringLiteral("Invalid data"))) << text.toStdString();
            }
        }
    }
    try {
        MediaAsset(QDir::temp().filePath(QStringLiteral("missing.mp4"))).load();
        ADD_FAILURE() << "no error for a missing file";
    } catch (const Error& error) {
        EXPECT_TRUE(describe(error).contains(QStringLiteral("no such file"))) << describe(error).toStdString();
    }
    EXPECT_THROW(MediaAsset().tracks(), Error);
    // A folder is not a media file either.
    EXPECT_THROW(MediaAsset(QDir::tempPath()).load(), Error);
}

TEST(MediaAssetTest, TruncatedFileLoadsFromItsHeader) {
    // The header at the front survives the cut, so the facts still load (as on other players);
    // reading past the cut is the reader's and image generator's business.
    const MediaAsset asset(fixture(Fixture::truncated));
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    ASSERT_TRUE(video);
    // Ten seconds is the length the header states, not how much of the recording is left after the
    // cut.
    EXPECT_NEAR(asset.duration().seconds(), 10.0, 0.2);
}

TEST(MediaAssetTest, AwkwardFileNamesOpen) {
    for (Fixture which : {Fixture::quoteName, Fixture::spacesName, Fixture::nonAsciiName}) {
        const MediaAsset asset(fixture(which));
        EXPECT_TRUE(asset.firstTrack(MediaType::video)) << asset.path().toStdString();
    }
    // A colon in the name is not taken for a protocol, even as a relative path.
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(fixture(Fixture::landscape25), dir.filePath(QStringLiteral("a:b.mp4"))));
    const QString previous = QDir::currentPath();
    // The working directory belongs to the whole process. The answer is therefore kept in a
    // variable and the old directory restored before the check, and before the temporary directory
    // is removed.
    QDir::setCurrent(dir.path());
    const bool found = MediaAsset(QStringLiteral("a:b.mp4")).firstTrack(MediaType::video).has_value();
    QDir::setCurrent(previous);
    EXPECT_TRUE(found);
}

TEST(MediaAssetTest, FirstTrackOfTwoVideoTracksIsTheFirstInFileOrder) {
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("two-videos.mp4"));
    // The order of the -map options sets the order of the output's streams: portrait first,
    // landscape second. Copying the streams keeps their sizes, which is how the checks below tell
    // the two apart.
    const auto result = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), fixture(Fixture::portrait30),
                             QStringLiteral("-i"), fixture(Fixture::landscape25), QStringLiteral("-map"), QStringLiteral("0:v"),
                             QStringLiteral("-map"), QStringLiteral("1:v"), QStringLiteral("-c"), QStringLiteral("copy"), output});
    ASSERT_TRUE(result.status.success()) << result.standardError.toStdString();
    const MediaAsset asset(output);
    ASSERT_EQ(asset.tracks().size(), 2u);
    const std::optional<MediaTrack> first = asset.firstTrack(MediaType::video);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->naturalSize, QSizeF(360, 640));
    EXPECT_EQ(first->streamIndex, 0);
    EXPECT_EQ(asset.tracks()[1].naturalSize, QSizeF(640, 360));
}

TEST(MediaAssetTest, CancelledLoadThrowsCancellationAndIsNotRemembered) {
    const MediaAsset asset(fixture(Fixture::landscape25));
    auto handle = Task::run([asset] {
        // The task cancels itself before it loads, so the flag is already set when load() starts
        // and the result does not depend on timing between threads.
        Task::currentCancellation()->cancel();
        asset.load();
    });
    // result() hands the task's exception on to this thread. The task worked on a copy of the
    // asset, so the next line also shows that the cancelled load did not stick to what the copies
    // share.
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_EQ(asset.tracks().size(), 2u);  // a later question reads the file
}

TEST(MediaAssetTest, CopiesShareOneLoadAcrossThreads) {
    const MediaAsset asset(fixture(Fixture::landscape25));
    std::vector<TaskHandle<std::size_t>> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(Task::run([copy = asset] { return copy.tracks().size(); }));
    for (auto& handle : handles) EXPECT_EQ(handle.result(), 2u);
    // Compares addresses, not contents: a copy must answer with the very same track list, not an
    // equal one read separately.
    EXPECT_EQ(&asset.tracks(), &MediaAsset(asset).tracks());
}

TEST(MediaAssetTest, AFileChangedAtItsPathIsReadAgain) {
    // Loads of one unchanged file share what was read; a file written over in place, or another
    // file moved to its path, never shows the facts of the one before.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.mp4"));
    // Makes a new asset for each call, so a load held by an earlier asset cannot supply the
    // answer. Without a video track it gives an invalid size, which matches none of the expected
    // ones.
    const auto shownSize = [&path] {
        const std::optional<MediaTrack> video = MediaAsset(path).firstTrack(MediaType::video);
        return video ? video->naturalSize : QSizeF();
    };
    ASSERT_TRUE(QFile::copy(fixture(Fixture::landscape25), path));
    EXPECT_EQ(shownSize(), QSizeF(640, 360));
    EXPECT_EQ(shownSize(), QSizeF(640, 360));

    QFile source(fixture(Fixture::portrait30));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QFile inPlace(path);
    // Truncating keeps the same file at the path and changes only its contents, so the file's
    // identity alone would not reveal the change.
    ASSERT_TRUE(inPlace.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(inPlace.write(source.readAll()), source.size());
    // Closing writes out what QFile still buffers; before that, a load could meet an incomplete
    // file.
    inPlace.close();
    EXPECT_EQ(shownSize(), QSizeF(360, 640)) << "written over in place";

    const QString other = dir.filePath(QStringLiteral("other.mp4"));
    ASSERT_TRUE(QFile::copy(fixture(Fixture::landscape25), other));
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(other, path));
    EXPECT_EQ(shownSize(), QSizeF(640, 360)) << "another file moved to its path";
}

TEST(MediaAssetTest, FourCharacterCodes) {
    // The first character takes the highest byte: a, v, c and 1 are 0x61, 0x76, 0x63 and 0x31.
    EXPECT_EQ(fourCC("avc1"), 0x61766331u);
    EXPECT_EQ(fourCCString(Codec::aac), QStringLiteral("aac "));
    // A byte that cannot be printed becomes a question mark, so the text keeps its four
    // characters: 0x00 gives the mark and 0x61, 0x62, 0x63 give abc.
    EXPECT_EQ(fourCCString(0x00616263u), QStringLiteral("?abc"));
}
