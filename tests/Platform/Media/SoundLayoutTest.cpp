// The layout an AAC track is written in: the source's own wherever the encoder carries it (a
// count without positions as its usual layout), stereo for what it cannot carry; and the common
// mixes (5.1, mono, 7.1 into stereo) stay the resampler's own, so such sound comes out as before.

#include "Platform/Media/SoundLayout.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace kivo;

namespace {

AVChannelLayout unspecified(int channels) {
    AVChannelLayout layout{};
    layout.order = AV_CHANNEL_ORDER_UNSPEC;
    layout.nb_channels = channels;
    return layout;
}

}  // namespace

TEST(SoundLayoutTest, AacKeepsEveryLayoutItCarriesAndDownmixesTheRestToStereo) {
    struct Case {
        const char* name;
        AVChannelLayout source;
        const char* written;
        bool downmixed;
    };
    const Case cases[] = {
        {"mono", AV_CHANNEL_LAYOUT_MONO, "mono", false},
        {"stereo", AV_CHANNEL_LAYOUT_STEREO, "stereo", false},
        // Side surrounds (DTS, AC-3) become AAC's own 5.1: libavcodec's program configuration for
        // 5.1(side) would carry the low-frequency channel as an ordinary one.
        {"5.1(side)", AV_CHANNEL_LAYOUT_5POINT1, "5.1", false},
        {"5.1", AV_CHANNEL_LAYOUT_5POINT1_BACK, "5.1", false},
        {"7.1", AV_CHANNEL_LAYOUT_7POINT1, "7.1", false},
        // Channels without positions (microphones) never land on a low-frequency channel.
        {"3 channels without positions", unspecified(3), "3.0", false},
        {"4 channels without positions", unspecified(4), "4.0", false},
        {"6 channels without positions", unspecified(6), "6.0", false},
        {"7 channels without positions", unspecified(7), "7.0", false},
        {"8 channels without positions", unspecified(8), "octagonal", false},
        {"hexadecagonal", AV_CHANNEL_LAYOUT_HEXADECAGONAL, "hexadecagonal", false},
        {"16 channels without positions", unspecified(16), "hexadecagonal", false},
        {"12 channels without positions", unspecified(12), "stereo", true},
        {"24 channels without positions", unspecified(24), "stereo", true},
        {"22.2", AV_CHANNEL_LAYOUT_22POINT2, "stereo", true},
        {"front and top front pairs",
         AV_CHANNEL_LAYOUT_MASK(4, AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_TOP_FRONT_LEFT | AV_CH_TOP_FRONT_RIGHT),
         "stereo", true},
        {"no channels", unspecified(0), "stereo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoundLayout::Written written = SoundLayout::forAac(c.source);
        EXPECT_EQ(written.written.toStdString(), c.written);
        EXPECT_EQ(written.downmixed, c.downmixed);
        const AVChannelLayout layout = written.layout();
        EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_TRUE(SoundLayout::aacCarries(layout));
        EXPECT_EQ(written.downmixLine().isEmpty(), !c.downmixed) << written.downmixLine().toStdString();
    }
    // By count alone, as a track's description gives it.
    EXPECT_EQ(SoundLayout::forAac(16).written.toStdString(), "hexadecagonal");
    EXPECT_EQ(SoundLayout::forAac(1).written.toStdString(), "mono");
    EXPECT_EQ(SoundLayout::forAac(12).downmixLine().toStdString(),
              "12 channels downmixed to stereo (AAC carries no such layout)");
    // Named without a low-frequency channel, or left a count where every usual layout has one.
    for (int channels = 1; channels <= 24; ++channels) {
        SCOPED_TRACE(channels);
        AVChannelLayout named = SoundLayout::named(unspecified(channels));
        EXPECT_EQ(named.nb_channels, channels);
        if (named.order == AV_CHANNEL_ORDER_NATIVE) {
            EXPECT_EQ(named.u.mask & (AV_CH_LOW_FREQUENCY | AV_CH_LOW_FREQUENCY_2), 0u);
        } else {
            EXPECT_EQ(named.order, AV_CHANNEL_ORDER_UNSPEC);
        }
        av_channel_layout_uninit(&named);
    }
}

// An AAC track's rate follows its channel count: the writer's stereo rate for one and two
// channels, half of it for every channel above.
TEST(SoundLayoutTest, AacRateFollowsTheChannelCount) {
    EXPECT_EQ(SoundLayout::aacBitRate(1, 96000), 96000);
    EXPECT_EQ(SoundLayout::aacBitRate(2, 128000), 128000);
    EXPECT_EQ(SoundLayout::aacBitRate(6, 128000), 384000);
    EXPECT_EQ(SoundLayout::aacBitRate(16, 128000), 1024000);
    EXPECT_EQ(SoundLayout::aacBitRate(6, 192000), 576000);
    EXPECT_EQ(SoundLayout::aacBitRateText(16, 160000).toStdString(), "1280k");
    EXPECT_EQ(SoundLayout::aacBitRateText(2, 128000).toStdString(), "128k");
}

TEST(SoundLayoutTest, CommonMixesStayTheResamplersOwn) {
    struct Case {
        const char* name;
        AVChannelLayout in;
        AVChannelLayout out;
        bool ownMix;
    };
    const Case cases[] = {
        {"5.1 into stereo (its low-frequency channel left out as usual)", AV_CHANNEL_LAYOUT_5POINT1,
         AV_CHANNEL_LAYOUT_STEREO, true},
        {"7.1 into stereo", AV_CHANNEL_LAYOUT_7POINT1, AV_CHANNEL_LAYOUT_STEREO, true},
        {"mono into stereo", AV_CHANNEL_LAYOUT_MONO, AV_CHANNEL_LAYOUT_STEREO, true},
        {"stereo into mono", AV_CHANNEL_LAYOUT_STEREO, AV_CHANNEL_LAYOUT_MONO, true},
        {"stereo as it is", AV_CHANNEL_LAYOUT_STEREO, AV_CHANNEL_LAYOUT_STEREO, true},
        {"hexadecagonal into stereo", AV_CHANNEL_LAYOUT_HEXADECAGONAL, AV_CHANNEL_LAYOUT_STEREO, false},
        {"12 channels without positions into stereo", unspecified(12), AV_CHANNEL_LAYOUT_STEREO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!SoundLayout::mixMatrix(c.in, c.out).has_value(), c.ownMix);
    }
}

// ffmpeg is told the same mix, channel by channel: every channel of 12 without positions in both
// sides of stereo.
TEST(SoundLayoutTest, FfmpegIsToldTheSameMix) {
    const std::optional<QString> pan = SoundLayout::panFilter(unspecified(12), AV_CHANNEL_LAYOUT_STEREO);
    ASSERT_TRUE(pan);
    const QStringList outputs = pan->split(QLatin1Char('|'));
    ASSERT_EQ(outputs.size(), 3) << pan->toStdString();
    EXPECT_EQ(outputs[0].toStdString(), "pan=stereo");
    for (int o = 1; o <= 2; ++o) {
        for (int channel = 0; channel < 12; ++channel) {
            const QRegularExpression term(QStringLiteral("\\*c%1(\\+|$)").arg(channel));
            EXPECT_TRUE(outputs[o].contains(term)) << pan->toStdString();
        }
    }
    EXPECT_FALSE(SoundLayout::panFilter(AV_CHANNEL_LAYOUT_STEREO, AV_CHANNEL_LAYOUT_STEREO));
}

// The mix is written into its own rows and columns and nowhere else: the memory after it (here
// signalling NaNs, which a multiplication by 1 turns quiet) is left as it was, byte for byte, for
// the usual layouts into stereo and mono and into the layout AAC writes for them.
TEST(SoundLayoutTest, TheMixTouchesNothingPastItsMatrix) {
    const AVChannelLayout sources[] = {
        AV_CHANNEL_LAYOUT_MONO,          AV_CHANNEL_LAYOUT_STEREO, AV_CHANNEL_LAYOUT_5POINT1,
        AV_CHANNEL_LAYOUT_5POINT1_BACK,  AV_CHANNEL_LAYOUT_7POINT1, AV_CHANNEL_LAYOUT_HEXADECAGONAL,
        AV_CHANNEL_LAYOUT_22POINT2,      unspecified(16),           unspecified(24),
        unspecified(12),                 unspecified(6),
    };
    constexpr std::uint64_t signalling = 0x7ff0'dead'beef'0001;  // exponent all ones, quiet bit clear
    // Room for what the resampler would touch at the matrix's own stride (24 * 63 + 64).
    constexpr size_t spare = 64 * 64;
    for (const AVChannelLayout& source : sources) {
        const SoundLayout::Written written = SoundLayout::forAac(source);
        const AVChannelLayout aac = written.layout();
        const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        for (const AVChannelLayout* target : {&stereo, &mono, &aac}) {
            for (const bool fromAac : {false, true}) {
                const AVChannelLayout& in = fromAac ? aac : source;
                SCOPED_TRACE(QStringLiteral("%1 channels (%2) into %3 channels")
                                 .arg(in.nb_channels)
                                 .arg(fromAac ? QStringLiteral("as AAC writes them") : written.source)
                                 .arg(target->nb_channels)
                                 .toStdString());
                const size_t size = static_cast<size_t>(in.nb_channels) * target->nb_channels;
                std::vector<std::uint64_t> block(size + spare, signalling);
                const std::vector<std::uint64_t> before = block;
                double* matrix = reinterpret_cast<double*>(block.data());
                const bool repaired = SoundLayout::writeMix(in, *target, matrix);
                EXPECT_TRUE(std::equal(block.begin() + static_cast<std::ptrdiff_t>(size), block.end(),
                                       before.begin() + static_cast<std::ptrdiff_t>(size)))
                    << "memory after the matrix was changed";
                // Every coefficient written, and the same mix as in a matrix of its own size.
                std::vector<double> own(size, -1.0);
                EXPECT_EQ(SoundLayout::writeMix(in, *target, own.data()), repaired);
                for (size_t k = 0; k < size; ++k) {
                    EXPECT_FALSE(std::isnan(matrix[k])) << "coefficient " << k;
                    EXPECT_EQ(matrix[k], own[k]) << "coefficient " << k;
                }
            }
        }
    }
    // The resampler's own 5.1 mix: fronts as they are, the centre and the sides at -3 dB, no LFE.
    std::vector<double> fiveOne(6 * 2);
    EXPECT_FALSE(SoundLayout::writeMix(AV_CHANNEL_LAYOUT_5POINT1, AV_CHANNEL_LAYOUT_STEREO, fiveOne.data()));
    const std::vector<double> expected = {1, 0, M_SQRT1_2, 0, M_SQRT1_2, 0, 0, 1, M_SQRT1_2, 0, 0, M_SQRT1_2};
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(fiveOne[k], expected[k], 1e-12) << "coefficient " << k;
}
