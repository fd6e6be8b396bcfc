/*
 * Checks the video item as a plain value: when two items are equal, where a trimmed clip ends,
 * what it sorts by, and how the rotation and aspect values convert to and from raw values. A small
 * factory builds clips with the same path, name and folder, so a test varies only the trim inputs
 * it passes or the fields it sets afterwards. The trim and rotation tests walk tables that pair
 * each input with its expected results.
 */
#include "Models/VideoItem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kivo;

namespace {
// The defaults give a clip with no known duration, no order number and an empty component list,
// which is where the sort keys take their fallback value.
VideoItem makeClip(std::optional<double> duration = std::nullopt, double trimStart = 0,
                   std::optional<double> trimEnd = std::nullopt) {
    return VideoItem(QStringLiteral("/a/clip.mp4"), QStringLiteral("clip"), QStringLiteral("/a"), std::nullopt,
                     std::nullopt, {}, 0, VideoItem::Rotation::none, std::nullopt, duration, trimStart, trimEnd);
}
// Stands in for a missing order number; in an ascending sort it puts such a clip after those with
// smaller numbers.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

TEST(VideoItem, IdentityEqualityAndHash) {
    const VideoItem a = makeClip(10);
    const VideoItem b = makeClip(10);
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a == b);

    // A copy keeps the id, so it starts equal; changing one field then breaks equality although
    // the id still matches.
    VideoItem copy = a;
    EXPECT_TRUE(copy == a);
    copy.rotation = VideoItem::Rotation::left;
    EXPECT_FALSE(copy == a);
    EXPECT_EQ(qHash(copy), qHash(a));  // hash follows the id only
    EXPECT_EQ(std::hash<VideoItem>()(copy), std::hash<VideoItem>()(a));

    // Thumbnails compare by image identity; sizes by value; absent equals absent.
    VideoItem withImage = a;
    withImage.thumbnail = QImage(4, 4, QImage::Format_ARGB32);
    withImage.thumbnail.fill(Qt::red);
    EXPECT_FALSE(withImage == a);
    VideoItem sameImage = withImage;
    EXPECT_TRUE(sameImage == withImage);
    // QImage::copy makes a separate image with the same pixels, so this fails only if equality
    // goes by image identity and not by content.
    sameImage.thumbnail = withImage.thumbnail.copy();
    EXPECT_FALSE(sameImage == withImage);
    VideoItem sized = a;
    sized.sourceSize = QSizeF(640, 360);
    EXPECT_FALSE(sized == a);
    VideoItem sized2 = sized;
    sized2.sourceSize = QSizeF(640, 360);
    EXPECT_TRUE(sized2 == sized);
}

TEST(VideoItem, TrimWindow) {
    struct Case {
        std::optional<double> duration;
        double trimStart;
        std::optional<double> trimEnd;
        bool trimmed;
        double effectiveEnd;
    };
    // The effective end is trimEnd, else the duration, else 0, and is then raised to trimStart:
    // start 5 with end 3 gives 5. Small differences are tolerated, so an end of 10.0008 against a
    // duration of 10 is untrimmed, while 9.99 is trimmed.
    const Case cases[] = {
        {std::nullopt, 0.0005, std::nullopt, false, 0.0005},
        {std::nullopt, 0.002, std::nullopt, true, 0.002},
        {10, 0, 10.0008, false, 10.0008},
        {10, 0, 9.99, true, 9.99},
        {std::nullopt, 0, 4, true, 4},         // compared with 0 when the duration is unknown
        {std::nullopt, 0, 0.0005, false, 0.0005},
        {std::nullopt, 5, 3, true, 5},          // never below trimStart
        {12, 0, std::nullopt, false, 12},
        {std::nullopt, 2.5, std::nullopt, true, 2.5},
    };
    for (const Case& c : cases) {
        const VideoItem clip = makeClip(c.duration, c.trimStart, c.trimEnd);
        EXPECT_EQ(clip.isTrimmed(), c.trimmed) << c.trimStart << " " << c.trimEnd.value_or(-1);
        EXPECT_DOUBLE_EQ(clip.effectiveTrimEnd(), c.effectiveEnd);
    }
}

TEST(VideoItem, SortKeys) {
    VideoItem plain = makeClip();
    plain.insertionIndex = 4;
    EXPECT_EQ(plain.sortComponents(), std::vector<std::int64_t>{kMax});
    // The key pairs the first component with the insertion index, so clips with equal numbers, or
    // with none, keep their insertion order.
    EXPECT_EQ(plain.sortKey(), std::make_pair(kMax, std::int64_t{4}));

    VideoItem numbered(QStringLiteral("/a/clip 3 7.mp4"), QStringLiteral("clip 3 7"), QStringLiteral("/a"),
                       std::nullopt, 3, {3, 7}, 1);
    EXPECT_EQ(numbered.sortComponents(), (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(numbered.sortKey(), std::make_pair(std::int64_t{3}, std::int64_t{1}));
}

TEST(VideoItem, RotationAndAspectCatalogue) {
    using R = VideoItem::Rotation;
    EXPECT_EQ(allRotations(), (std::vector<R>{R::left, R::none, R::right}));
    struct Case { R rotation; int raw; QString title; bool identity; QPointF imageOfX; };
    const Case cases[] = {
        {R::left, -90, QStringLiteral("-90\u00B0"), false, {0, 1}},
        {R::none, 0, QStringLiteral("0\u00B0"), true, {1, 0}},
        {R::right, 90, QStringLiteral("90\u00B0"), false, {0, -1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rawValue(c.rotation), c.raw);
        EXPECT_EQ(rotationFromRawValue(c.raw), c.rotation);
        EXPECT_EQ(title(c.rotation), c.title);
        EXPECT_EQ(isIdentity(c.rotation), c.identity);
        // The signs fix the direction of the turn: left sends (1, 0) to (0, 1) and right sends it
        // to (0, -1). The tolerance leaves room for rounding.
        const QPointF mapped = transform(c.rotation).map(QPointF(1, 0));
        EXPECT_NEAR(mapped.x(), c.imageOfX.x(), 1e-12);
        EXPECT_NEAR(mapped.y(), c.imageOfX.y(), 1e-12);
    }
    for (int bad : {180, -180, 45, 1}) EXPECT_FALSE(rotationFromRawValue(bad).has_value()) << bad;

    using A = VideoItem::AspectKind;
    EXPECT_EQ(allAspectKinds(), (std::vector<A>{A::landscape, A::portrait, A::square}));
    EXPECT_EQ(label(A::landscape), "16:9");
    EXPECT_EQ(label(A::portrait), "9:16");
    EXPECT_EQ(label(A::square), "1:1");
    EXPECT_EQ(aspectKindFromRawValue(u"portrait"), A::portrait);
    // Raw values match by exact case.
    EXPECT_FALSE(aspectKindFromRawValue(u"Portrait").has_value());
}
