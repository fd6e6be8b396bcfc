#include "Engines/Join/VideoJoinerInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

VideoItem makeClip(VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    return VideoItem(QStringLiteral("/clips/a.mp4"), QStringLiteral("a"), QStringLiteral("/clips"), std::nullopt,
                     std::nullopt, {}, 0, rotation);
}

JoinAssetProfile profile(double width, double height, double fps, double seconds, bool audio = true,
                         VideoItem::Rotation rotation = VideoItem::Rotation::none,
                         std::uint32_t codec = fourCC("avc1")) {
    JoinAssetProfile p{makeClip(rotation)};
    p.duration = seconds;
    p.naturalSize = QSizeF(width, height);
    p.normalizedSize = QSizeF(width, height);
    p.videoCodec = codec;
    p.frameRate = fps;
    if (audio) {
        p.audioCodec = fourCC("aac ");
        p.audioChannels = 2;
        p.audioSampleRate = 48000;
    }
    return p;
}

}  // namespace

TEST(VideoJoinerProfiles, NormalizedFrameRateTable) {
    const struct {
        float input;
        std::int64_t expected;
    } cases[] = {
        {29.97f, 30}, {23.976f, 24}, {25.5f, 25}, {22.f, 20},  {27.5f, 30}, {26.9f, 24}, {44.9f, 30},
        {54.f, 50},   {48.f, 50},    {100.f, 60}, {17.9f, 30}, {0.f, 30},   {60.f, 60},  {59.94f, 60},
        {std::numeric_limits<float>::quiet_NaN(), 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedFrameRate(c.input), c.expected) << "rate " << c.input;
    }
}

TEST(VideoJoinerProfiles, FrameRateChoice) {
    // A 10 s 24 fps clip plus a 0.005 s 30 fps clip: the sliver is not retained.
    FrameRateProfile sliver = selectedFrameRateProfile({profile(1920, 1080, 24, 10), profile(1920, 1080, 30, 0.005)});
    EXPECT_EQ(sliver, (FrameRateProfile{24, false, QStringLiteral("24")}));

    FrameRateProfile mixed = selectedFrameRateProfile({profile(640, 360, 30, 2), profile(640, 360, 25, 2)});
    EXPECT_EQ(mixed, (FrameRateProfile{25, true, QStringLiteral("25/30")}));

    EXPECT_EQ(selectedFrameRateProfile({}), (FrameRateProfile{30, false, QString()}));
    // Two slivers of the same rate add up past the threshold (each counts at least 1 ms).
    EXPECT_EQ(selectedFrameRateProfile({profile(640, 360, 50, 0.006), profile(640, 360, 50, 0.006)}).selectedRate, 50);
    // 29.97 and 30 normalise alike: not mixed.
    EXPECT_FALSE(selectedFrameRateProfile({profile(640, 360, 29.97, 2), profile(640, 360, 30, 2)}).isMixed);
}

TEST(VideoJoinerProfiles, CompatibilityReasons) {
    const QString match = QStringLiteral("all stream signatures match");
    const QString mismatch = QStringLiteral("codec/size/fps/audio mismatch");
    const struct {
        const char* name;
        std::vector<JoinAssetProfile> profiles;
        JoinCompatibilityPlan expected;
    } cases[] = {
        {"none", {}, {false, QStringLiteral("no clips")}},
        {"single", {profile(640, 360, 25, 2, false)}, {true, match}},
        {"equal", {profile(640, 360, 25, 2), profile(640, 360, 25, 5)}, {true, match}},
        // A stream copy keeps every clip's timestamps: the rates must match exactly.
        {"29.97 vs 30", {profile(640, 360, 29.97, 2), profile(640, 360, 30, 2)}, {false, mismatch}},
        {"one without audio", {profile(640, 360, 25, 2), profile(640, 360, 25, 2, false)}, {false, mismatch}},
        {"both without audio", {profile(640, 360, 25, 2, false), profile(640, 360, 25, 2, false)}, {true, match}},
        {"size", {profile(640, 360, 25, 2), profile(1280, 720, 25, 2)}, {false, mismatch}},
        {"fps", {profile(640, 360, 25, 2), profile(640, 360, 30, 2)}, {false, mismatch}},
        {"codec",
         {profile(640, 360, 25, 2), profile(640, 360, 25, 2, true, VideoItem::Rotation::none, fourCC("hvc1"))},
         {false, mismatch}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compatibilityPlan(c.profiles), c.expected) << c.name;
    }
    auto stereo = profile(640, 360, 25, 2);
    auto mono = profile(640, 360, 25, 2);
    mono.audioChannels = 1;
    EXPECT_FALSE(compatibilityPlan({stereo, mono}).isCompatible);

    // What else a copy must share: the time base, the display matrix (the joined file keeps
    // the first clip's only), and audio that lasts as long as the video.
    auto plain = profile(640, 360, 25, 2);
    plain.videoTimescale = 12800;
    plain.videoDuration = 2;
    plain.audioDuration = 2.02;
    auto otherTimeBase = plain;
    otherTimeBase.videoTimescale = 90000;
    auto turnedLeft = plain;
    turnedLeft.preferredTransform = QTransform(0, 1, -1, 0, 360, 0);
    auto turnedRight = plain;
    turnedRight.preferredTransform = QTransform(0, -1, 1, 0, 0, 640);
    auto shortAudio = plain;
    shortAudio.audioDuration = 1.0;
    EXPECT_TRUE(compatibilityPlan({plain, plain}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({plain, otherTimeBase}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({turnedLeft, turnedRight}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({plain, shortAudio}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({shortAudio}).isCompatible);

    // What a decoder is set up from: the joined track describes the first clip's coding only.
    auto high8 = plain;
    high8.coding = PictureCoding{100, 8, 1, 1, 3};
    auto high10 = high8;
    high10.coding = PictureCoding{110, 10, 1, 1, 3};
    auto chroma444 = high8;
    chroma444.coding = PictureCoding{244, 8, 0, 0, 3};
    auto main8 = high8;
    main8.coding.profile = 77;
    EXPECT_TRUE(compatibilityPlan({high8, high8}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({high8, high10}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({high8, chroma444}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({high8, main8}).isCompatible);
}

// The length a join must reach: each clip's kept window of what it presents, its video track or
// its sound when that runs longer.
TEST(VideoJoinerProfiles, ExpectedTimelineSumsTheKeptWindows) {
    auto whole = profile(640, 360, 25, 4);
    whole.videoDuration = 4;
    whole.audioDuration = 4;
    auto trimmed = whole;
    trimmed.clip.trimStart = 1;
    trimmed.clip.trimEnd = 2.5;
    auto pastTheEnd = whole;
    pastTheEnd.clip.trimStart = 3;
    pastTheEnd.clip.trimEnd = 9;  // clamped to the track
    auto longerContainer = whole;  // a container longer than its video and sound counts neither
    longerContainer.duration = 4.5;
    longerContainer.clip.duration = 4.5;
    auto shortSound = whole;  // sound ending before the picture: the picture counts
    shortSound.audioDuration = 3;
    auto longSound = whole;  // sound running 1 s past the picture: the sound counts
    longSound.audioDuration = 5;
    longSound.duration = 5;
    longSound.clip.duration = 5;
    auto longSoundTrimmed = longSound;  // trims cut the sound's length too
    longSoundTrimmed.clip.trimStart = 3.5;
    EXPECT_NEAR(expectedTimelineSeconds({whole, trimmed, pastTheEnd, longerContainer}), 4 + 1.5 + 1 + 4, 1e-9);
    EXPECT_NEAR(expectedTimelineSeconds({shortSound, longSound, longSoundTrimmed, whole}), 4 + 5 + 1.5 + 4, 1e-9);
    // The last clip's picture ends the video: its sound may run on after it.
    EXPECT_NEAR(expectedTimelineSeconds({whole, longSound}), 4 + 4, 1e-9);
    EXPECT_NEAR(expectedTimelineSeconds({longSoundTrimmed}), 0.5, 1e-9);
    EXPECT_NEAR(timelineShortfallAllowance(3, 25), 3 / 25.0 + 0.1, 1e-12);
}

TEST(VideoJoinerProfiles, SanitizedRenderSizeTable) {
    const struct {
        QSizeF input;
        CanvasOrientation orientation;
        QSizeF expected;
    } cases[] = {
        {{1921, 1081}, CanvasOrientation::landscape, {1920, 1080}},
        {{1920, 1040}, CanvasOrientation::landscape, {1920, 1080}},
        {{1920, 1036}, CanvasOrientation::landscape, {1920, 1036}},
        {{1440, 1080}, CanvasOrientation::landscape, {1440, 1080}},
        {{853, 480}, CanvasOrientation::landscape, {852, 478}},
        {{1000, 1}, CanvasOrientation::landscape, {1000, 2}},
        {{1920, 1080}, CanvasOrientation::portrait, {1080, 1920}},
        {{1080, 1920}, CanvasOrientation::landscape, {1920, 1080}},
        {{0, 0}, CanvasOrientation::landscape, {2, 2}},
        {{std::nan(""), 1080}, CanvasOrientation::landscape, {1080, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizedRenderSize(c.input, c.orientation), c.expected)
            << c.input.width() << "x" << c.input.height();
    }
}

TEST(VideoJoinerProfiles, RenderSizeOverProfiles) {
    EXPECT_EQ(renderSize({profile(1920, 1080, 25, 2), profile(1920, 1080, 25, 2), profile(1280, 720, 25, 2)},
                         CanvasOrientation::landscape),
              QSizeF(1920, 1080));
    // A tie on count goes to the larger area.
    EXPECT_EQ(renderSize({profile(1280, 720, 25, 2), profile(1920, 1080, 25, 2)}, CanvasOrientation::landscape),
              QSizeF(1920, 1080));
    // The user's quarter turn is applied before counting: three turned clips beat two upright ones.
    auto left = profile(1920, 1080, 25, 2, true, VideoItem::Rotation::left);
    EXPECT_EQ(renderSize({left}, CanvasOrientation::landscape), QSizeF(1920, 1080));
    EXPECT_EQ(renderSize({left, left, left, profile(1280, 720, 25, 2), profile(1280, 720, 25, 2)},
                         CanvasOrientation::portrait),
              QSizeF(1080, 1920));
    // The source's own rotation (preferred transform) counts as displayed.
    auto rotated = profile(640, 360, 25, 2);
    rotated.preferredTransform = QTransform(0, 1, -1, 0, 360, 0);
    EXPECT_EQ(renderSize({rotated}, CanvasOrientation::portrait), QSizeF(360, 640));
    EXPECT_EQ(renderSize(std::vector<JoinAssetProfile>{}, CanvasOrientation::landscape), QSizeF(1920, 1080));
    EXPECT_EQ(renderSize(std::vector<JoinAssetProfile>{}, CanvasOrientation::portrait), QSizeF(1080, 1920));
}

// A PAL DVD's 720x576 pictures shown 16:9 (64:45 pixels) or 4:3 (16:15): the canvas is their
// shown size; a copy keeps stored pixels, so clips stored alike but shown differently do not copy.
TEST(VideoJoinerProfiles, PixelShapeSetsTheCanvasAndKeepsClipsApartForACopy) {
    auto anamorphic = [](int num, int den) {
        auto p = profile(720, 576, 25, 2);
        p.pixelAspect = PixelShape(num, den);
        p.normalizedSize = p.pixelAspect.shown(p.naturalSize);
        return p;
    };
    const auto wide = anamorphic(64, 45);
    const auto standard = anamorphic(16, 15);
    EXPECT_EQ(renderSize({wide, profile(640, 360, 25, 2)}, CanvasOrientation::landscape), QSizeF(1024, 576));
    EXPECT_EQ(storedRenderSize({wide, wide}, CanvasOrientation::landscape), QSizeF(720, 576));
    EXPECT_EQ(renderSize({standard, standard}, CanvasOrientation::landscape), QSizeF(768, 576));
    // Square pixels: both canvases are the one they always were.
    const std::vector<JoinAssetProfile> square{profile(1280, 720, 25, 2), profile(640, 360, 25, 2)};
    EXPECT_EQ(storedRenderSize(square, CanvasOrientation::landscape), renderSize(square, CanvasOrientation::landscape));
    // A copy holds its clips' own size: 640x352 stays 640x352 where a re-encode snaps to 16:9.
    const std::vector<JoinAssetProfile> nearlyWide{profile(640, 352, 25, 2), profile(640, 352, 25, 2)};
    EXPECT_EQ(storedRenderSize(nearlyWide, CanvasOrientation::landscape), QSizeF(640, 352));
    EXPECT_EQ(renderSize(nearlyWide, CanvasOrientation::landscape), QSizeF(640, 360));
    // A turned anamorphic clip counts at its shown size, turned.
    auto turned = wide;
    turned.clip.rotation = VideoItem::Rotation::left;
    EXPECT_EQ(renderSize({turned}, CanvasOrientation::portrait), QSizeF(576, 1024));

    EXPECT_TRUE(compatibilityPlan({wide, wide}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({wide, standard}).isCompatible);
    EXPECT_FALSE(compatibilityPlan({wide, profile(720, 576, 25, 2)}).isCompatible);
    // Shown alike, stored differently: still no copy.
    EXPECT_FALSE(compatibilityPlan({wide, profile(1024, 576, 25, 2)}).isCompatible);
}

TEST(VideoJoinerProfiles, LayoutSummaryAndGroups) {
    const LayoutSummary tie = layoutSummary(std::vector<JoinAssetProfile>{profile(640, 360, 25, 2), profile(360, 640, 25, 2)});
    EXPECT_EQ(tie, (LayoutSummary{CanvasOrientation::landscape, 1, 1}));
    EXPECT_EQ(tie.uniformSourceOrientation(), std::nullopt);
    const LayoutSummary portrait = layoutSummary(std::vector<JoinAssetProfile>{profile(360, 640, 25, 2)});
    EXPECT_EQ(portrait.orientation, CanvasOrientation::portrait);
    EXPECT_EQ(portrait.uniformSourceOrientation(), CanvasOrientation::portrait);
    // A square clip counts as landscape.
    EXPECT_EQ(layoutSummary(std::vector<JoinAssetProfile>{profile(500, 500, 25, 2)}).landscapeCount, 1);

    JoinGroup group{{makeClip(), makeClip(), makeClip()}, VideoItem::Rotation::none};
    group.clips[0].duration = 2;
    group.clips[1].duration = -1;
    EXPECT_DOUBLE_EQ(group.totalDuration(), 2);
    EXPECT_TRUE(group.canAttemptFastCopy(CanvasOrientation::landscape, CanvasOrientation::landscape));
    EXPECT_FALSE(group.canAttemptFastCopy(CanvasOrientation::landscape, std::nullopt));
    group.rotation = VideoItem::Rotation::right;
    EXPECT_TRUE(group.containsRotation());
    EXPECT_FALSE(group.canAttemptFastCopy(CanvasOrientation::landscape, CanvasOrientation::landscape));
}

TEST(VideoJoinerProfiles, FourCharCodes) {
    EXPECT_EQ(fourCC("avc1"), 0x61766331u);
    EXPECT_EQ(fourCCString(fourCC("aac ")), QStringLiteral("aac "));
}
