// test-label: media
// The one rule that decides an output's colour from its sources': which outputs stay as they
// are, which are tagged, which pictures are converted, and that the conversion it gives ffmpeg
// shows each source's patches in their true colours when the output is read by its tags.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/VideoColour.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

VideoColour colour(int height, const char* matrix = "", const char* range = "", const char* primaries = "",
                   const char* transfer = "") {
    VideoColour c;
    c.height = height;
    c.matrix = QString::fromLatin1(matrix);
    c.range = QString::fromLatin1(range);
    c.primaries = QString::fromLatin1(primaries);
    c.transfer = QString::fromLatin1(transfer);
    return c;
}

VideoColour rgbColour(int height) {
    VideoColour c = colour(height, "", "pc");
    c.rgb = true;
    return c;
}

struct Decision {
    const char* name;
    std::vector<VideoColour> sources;
    int outputHeight;
    OutputColour::Kind kind;
    const char* targetMatrix;        // "" for an untouched output
    std::vector<bool> converted;     // per source
};

void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

const VideoColour sd = colour(480);
const VideoColour hd = colour(1080);
const VideoColour sd170m = colour(480, "smpte170m", "tv", "smpte170m", "smpte170m");
const VideoColour hd170m = colour(720, "smpte170m");
const VideoColour hd709 = colour(1080, "bt709", "tv", "bt709", "bt709");
const VideoColour phone = colour(1080, "bt470bg", "pc");
const VideoColour wide = colour(1080, "bt2020nc", "tv", "bt2020", "bt2020-10");
const VideoColour hdRangeOnly = colour(1080, "", "tv");
const VideoColour sd709Matrix = colour(360, "bt709");

const Decision kDecisions[] = {
    {"untagged HD alone", {hd}, 0, OutputColour::Kind::sdr, "", {false}},
    {"untagged SD alone", {sd}, 0, OutputColour::Kind::sdr, "", {false}},
    {"a limited range alone is no colour of its own", {hdRangeOnly, hd}, 1080, OutputColour::Kind::sdr, "", {false, false}},
    {"RGB into SD (libswscale's default matrix is right)", {rgbColour(480)}, 480, OutputColour::Kind::sdr, "", {false}},
    {"tagged HD alone is stated", {hd709}, 0, OutputColour::Kind::sdrStated, "bt709", {false}},
    {"HD tagged smpte170m keeps its matrix, stated", {hd170m}, 0, OutputColour::Kind::sdrStated, "smpte170m", {false}},
    {"full-range phone clip made limited, matrix stated", {phone}, 0, OutputColour::Kind::sdrStated, "bt470bg", {true}},
    {"SD into HD: kept and stated", {sd}, 1080, OutputColour::Kind::sdrStated, "smpte170m", {false}},
    {"SD + HD into HD: SD converted", {sd, hd}, 1080, OutputColour::Kind::sdrStated, "bt709", {true, false}},
    {"HD + SD into HD", {hd, sd170m}, 1080, OutputColour::Kind::sdrStated, "bt709", {false, true}},
    {"SD + HD into SD: HD converted", {sd, hd}, 480, OutputColour::Kind::sdrStated, "smpte170m", {false, true}},
    {"RGB after HD", {hd, rgbColour(1080)}, 1080, OutputColour::Kind::sdrStated, "bt709", {false, true}},
    {"BT.2020 SDR after HD", {hd, wide}, 1080, OutputColour::Kind::sdrStated, "bt709", {false, true}},
    {"BT.2020 SDR alone keeps its colour, stated", {wide}, 0, OutputColour::Kind::sdrStated, "bt2020nc", {false}},
    {"SD stating its BT.709 matrix only keeps it, stated", {sd709Matrix}, 0, OutputColour::Kind::sdrStated, "bt709",
     {false}},
    {"SD stating its BT.709 matrix only into HD: kept", {hd, sd709Matrix}, 1080, OutputColour::Kind::sdrStated, "bt709",
     {false, false}},
};

class OutputColourDecisionTest : public ::testing::TestWithParam<Decision> {};

TEST_P(OutputColourDecisionTest, DecidesWhatIsConvertedAndStated) {
    const Decision& d = GetParam();
    const OutputColour output = OutputColour::forSources(d.sources, d.outputHeight);
    EXPECT_EQ(output.kind(), d.kind) << output.choice().toStdString();
    if (d.kind == OutputColour::Kind::sdr) {
        const QStringList given{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("out.mp4")};
        EXPECT_EQ(output.encoderArguments(given), given);
    } else {
        EXPECT_EQ(output.target().matrix.toStdString(), d.targetMatrix);
        EXPECT_EQ(output.target().range.toStdString(), "tv");
        const QStringList arguments = output.encoderArguments(
            {QStringLiteral("-colorspace"), QStringLiteral("bt709"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
             QStringLiteral("out.mp4")});
        EXPECT_EQ(arguments.count(QStringLiteral("-colorspace")), 1) << arguments.join(u' ').toStdString();
        EXPECT_EQ(arguments[arguments.indexOf(QStringLiteral("-colorspace")) + 1].toStdString(), d.targetMatrix);
        EXPECT_EQ(arguments.last(), QStringLiteral("out.mp4"));
    }
    for (std::size_t i = 0; i < d.sources.size(); ++i) {
        EXPECT_EQ(output.converts(d.sources[i]), d.converted[i]) << "source " << i << ": " << output.choice().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, OutputColourDecisionTest, ::testing::ValuesIn(kDecisions),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// What a file leaves unstated comes from what it states: a stated matrix names the primaries and
// curve (a player reads BT.709's matrix as BT.709 at any height); else the height decides.
TEST(OutputColourDecisionTest, AStatedMatrixNamesTheColourItWasMadeIn) {
    const VideoColour shown = sd709Matrix.shown();
    EXPECT_EQ(shown.matrix, QStringLiteral("bt709"));
    EXPECT_EQ(shown.primaries, QStringLiteral("bt709"));
    EXPECT_EQ(shown.transfer, QStringLiteral("bt709"));
    EXPECT_EQ(colour(360, "bt2020nc").shown().primaries, QStringLiteral("bt2020"));
    EXPECT_EQ(colour(1080, "smpte170m").shown().primaries, QStringLiteral("bt709"));
    EXPECT_EQ(colour(360, "", "", "bt709").shown().matrix, QStringLiteral("smpte170m"));
    const OutputColour output = OutputColour::forSource(sd709Matrix);
    EXPECT_EQ(output.target().primaries, QStringLiteral("bt709"));
    EXPECT_EQ(output.target().transfer, QStringLiteral("bt709"));
}

// The colour the written pictures hold, which an in-process route turns them into RGB and back
// with: the stated target's, else what a player reads an untagged picture of the output's height as.
TEST(OutputColourDecisionTest, HeldColourIsWhatThePicturesAreWrittenIn) {
    EXPECT_EQ(OutputColour::forSource(hd).held().matrix, QStringLiteral("bt709"));
    EXPECT_EQ(OutputColour::forSource(sd).held().matrix, QStringLiteral("smpte170m"));
    EXPECT_EQ(OutputColour::forSources({sd, hd}, 1080).held().matrix, QStringLiteral("bt709"));
    EXPECT_EQ(OutputColour::forSources({sd, hd}, 480).held().matrix, QStringLiteral("smpte170m"));
    EXPECT_EQ(OutputColour::forSource(sd709Matrix).held().matrix, QStringLiteral("bt709"));
    EXPECT_EQ(OutputColour::forSource(phone).held().range, QStringLiteral("tv"));
    EXPECT_EQ(OutputColour::forSource(rgbColour(480), 480).held().matrix, QStringLiteral("smpte170m"));
    EXPECT_EQ(OutputColour().held().matrix, QStringLiteral("smpte170m"));
}

TEST(OutputColourDecisionTest, HdrWithSdConvertsTheSdClipToo) {
    VideoColour hlg = colour(1080, "bt2020nc", "tv", "bt2020", "arib-std-b67");
    hlg.bitDepth = 10;
    const OutputColour output = OutputColour::forSources({hlg, sd}, 1080);
    ASSERT_EQ(output.kind(), OutputColour::Kind::toneMapped);
    EXPECT_TRUE(output.inputFilter(hlg).contains(QStringLiteral("tonemap")));
    EXPECT_TRUE(output.converts(sd));
    EXPECT_FALSE(output.converts(hd));
}

// Each stored colour converted by the rule's filter to what an output of that size is read as,
// encoded with the rule's tags, then read back as a player reads it: every patch within 6 code
// values of its true colour (one lossless-ish encode, 4:2:0 at flat patches, rounding), 10 for a
// picture stored in BT.2020's wider gamut at 8 bits (its steps are coarser in dark channels); the
// faults this guards against are 20 to 70 off.
struct Conversion {
    const char* name;
    test::PatchKind kind;
    QSize size;
    int outputHeight;  // the size the output is written at (its untagged reading)
    int tolerance = 6;
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

const Conversion kConversions[] = {
    {"SD BT.601 into HD", test::PatchKind::bt601, {320, 240}, 720},
    {"HD BT.709 into SD", test::PatchKind::bt709, {1280, 720}, 480},
    {"phone full range BT.601", test::PatchKind::fullRange601, {320, 180}, 720},
    {"MJPEG camera AVI", test::PatchKind::mjpegAvi, {320, 180}, 720},
    {"RGB animation into HD", test::PatchKind::rgbAnimation, {320, 180}, 720},
    {"BT.2020 SDR into HD", test::PatchKind::bt2020Sdr, {320, 180}, 720, 10},
};

class SdrConversionMediaTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(SdrConversionMediaTest, ShowsEachPatchInItsTrueColour) {
    const Conversion& c = GetParam();
    const QString source = test::patchClip({c.kind, c.size, 0.2, 25});
    ASSERT_FALSE(source.isEmpty());
    ASSERT_LE(test::patchError(test::shownPatches(source, 0.0)), c.tolerance) << "the fixture itself";

    // Another clip sets the output's colour where this one alone would be kept as it is.
    const VideoColour read = readVideoColour(source);
    const VideoColour other = colour(c.outputHeight);
    const OutputColour output = OutputColour::forSources({other, read}, c.outputHeight);
    ASSERT_TRUE(output.converts(read)) << output.choice().toStdString();

    const QString out = QDir(test::makeTempFolder()).filePath(QStringLiteral("out.mp4"));
    const int width = c.outputHeight * 16 / 9 / 2 * 2;
    const QString filter = output.inputFilter(read) + QStringLiteral("scale=%1:%2,setsar=1").arg(width).arg(c.outputHeight);
    const QStringList arguments = output.encoderArguments(
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), source,
         QStringLiteral("-vf"), filter, QStringLiteral("-an"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
         QStringLiteral("-qp"), QStringLiteral("4"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), out});
    const auto made = ChildProcess::run(test::ffmpegPath(), arguments);
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString() << "\n" << arguments.join(u' ').toStdString();
    const QList<QColor> shown = test::shownPatches(out, 0.0);
    EXPECT_LE(test::patchError(shown), c.tolerance) << output.choice().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sources, SdrConversionMediaTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
