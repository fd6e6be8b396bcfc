// test-label: media
#include "Platform/Tools/ProbeSummary.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;
using kivo::test::fixture;

namespace {

// Runs the real ffprobe and passes its JSON through the decoder and the digest, so these tests
// notice when the tool's output and the typed fields drift apart.
ProbeSummary probe(const QString& file) {
    const ToolPaths tools = ToolLookup::locateToolPaths();
    const auto output = ChildProcess::run(tools.ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"),
                                                          QStringLiteral("json"), QStringLiteral("-show_streams"),
                                                          QStringLiteral("-show_format"), file});
    // An EXPECT is used because gtest's fatal assertions need a function returning void. After a
    // failed run the decoder still gets whatever was printed, and throws if that is no valid
    // document.
    EXPECT_TRUE(output.status.success()) << output.standardError.toStdString();
    return ProbeSummary(ProbeResult::decode(output.standardOutput));
}

}  // namespace

TEST(ProbeSummaryMediaTest, RealFfprobeOutputOfGeneratedClips) {
    const ProbeSummary upright = probe(fixture(Fixture::landscape2997));
    EXPECT_EQ(upright.width, 640);
    EXPECT_EQ(upright.height, 360);
    // The tolerance separates 30000/1001, about 29.970, from a rounded 30, which is 0.03 away.
    EXPECT_NEAR(*upright.fps, 29.97, 0.01);
    EXPECT_EQ(upright.videoCodecName, QStringLiteral("h264"));
    EXPECT_EQ(upright.audioCodecName, QStringLiteral("aac"));
    EXPECT_EQ(upright.audioSampleRate, 48000);
    EXPECT_EQ(upright.audioChannels, 2);
    EXPECT_NEAR(*upright.duration, 2.0, 0.1);
    // Only its presence is checked, since the figure depends on the encoder.
    EXPECT_TRUE(upright.videoBitRate);
    EXPECT_FALSE(upright.rotation);

    // Debian's ffprobe reports the turn only in the side data; a rotated source must not look
    // upright. The "rotate=90" fixture's matrix turns a quarter counter-clockwise.
    const ProbeSummary rotated = probe(fixture(Fixture::rotated90));
    // Fatal, because the next line dereferences the value.
    ASSERT_TRUE(rotated.rotation);
    EXPECT_EQ(*rotated.rotation, 270.0);
    EXPECT_EQ(probe(fixture(Fixture::rotated270)).rotation, 90.0);
    EXPECT_EQ(rotated.width, 640);  // stored size, not turned

    const ProbeSummary silent = probe(fixture(Fixture::noAudio));
    EXPECT_FALSE(silent.hasAudioTrack);
    EXPECT_FALSE(silent.audioCodecName);
}

TEST(ProbeSummaryMediaTest, PixelShapeAndSoundTracksOfRealFiles) {
    kivo::test::ClipSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.seconds = 0.4;
    // 720 stored columns times 64/45 make 1024, and 1024 by 576 is 16:9. The stored size alone
    // would give 5:4, so a reader that ignores the sample aspect fails below.
    spec.sampleAspect = QStringLiteral("64/45");
    spec.twoSoundTracks = true;
    const QString file = kivo::test::clip(spec);
    const ProbeSummary anamorphic = probe(file);
    EXPECT_EQ(anamorphic.pixelAspect, PixelShape(64, 45));
    EXPECT_EQ(anamorphic.audioTrackCount, 2);

    const ProbeSummary square = probe(fixture(Fixture::landscape25));
    EXPECT_TRUE(square.pixelAspect.isSquare());
    EXPECT_EQ(square.audioTrackCount, 1);

    // The fixture helpers tell the two tones apart and read the display shape.
    EXPECT_NEAR(kivo::test::shownAspect(file), 16.0 / 9.0, 0.01);
    // The window from 0.05 to 0.35 seconds stays inside the 0.4 second clip. The tones lie an
    // octave apart, so a tolerance of 20 Hz can't confuse the tracks.
    const auto english = kivo::test::toneOf(file, 0, 0.05, 0.35);
    const auto german = kivo::test::toneOf(file, 1, 0.05, 0.35);
    EXPECT_NEAR(english.frequency, 440, 20);
    EXPECT_NEAR(german.frequency, 880, 20);
}
