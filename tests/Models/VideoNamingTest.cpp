#include "Models/VideoNaming.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;

TEST(VideoNaming, OrderNumbersOfNames) {
    using V = std::vector<std::int64_t>;
    struct Case { QString name; V expected; };
    const Case cases[] = {
        {"Trip 2019 part 3", {3}},
        {"Trip part 3 (2019)", {3}},
        {"Episode 4 Part 2", {2}},       // "part" is tried before "episode"
        {"IMG_0001 2", {1, 2}},
        {"2024-06-15 clip 7", {2024, 6}},
        {"clip01", {}},
        {"part3", {}},                   // no whole number: the part pattern is not looked for
        {"S01E02", {}},
        {"Ep.12 - 2020", {12, 2020}},    // "." is no allowed separator
        {"step 2 of 5", {2}},            // matches "ep" without a word boundary
        {"depart 3", {3}},
        {"clip 10 part12345 7", {1234}}, // the pattern takes at most four digits
        {"5", {5}},
        {"", {}},
        {"007", {7}},
        {"clip 12345678901234567890", {}},  // overflows: ignored
        {"folder 9/clip 4", {4}},        // only the last path component counts
        {"café 3 crème 4", {3, 4}},      // accented letters do not split
        {"clip \u0663 5", {5}},           // digits of another script give nothing
        {"part_-_ 7 x 9", {7}},
        {"Part \u0663 4 5", {4, 5}},      // the first matching pattern's capture is not convertible
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoNaming::detectedOrderComponents(c.name), c.expected) << c.name.toStdString();
        EXPECT_EQ(VideoNaming::detectedOrder(c.name),
                  c.expected.empty() ? std::nullopt : std::optional<std::int64_t>(c.expected.front()));
    }
}

TEST(VideoNaming, DisplayNameAndFolder) {
    EXPECT_EQ(VideoNaming::displayName("/a/clip 01.mov"), "clip 01");
    EXPECT_EQ(VideoNaming::displayName("/a/a.b.mp4"), "a.b");
    EXPECT_EQ(VideoNaming::sourceDirectory("/a/b/clip.mp4"), "/a/b");
}

TEST(VideoNaming, JoinOutputUrl) {
    auto& defaults = UserDefaults::standard();
    const QString key = QString::fromLatin1(VideoNaming::joinSuffixKey);
    struct Case { std::optional<QString> stored; QString folder; QString base; QString expected; };
    const Case cases[] = {
        {std::nullopt, "/a", "Show: Part/1 ", "/a/Show- Part-1.mp4"},
        {QString("  joined \n"), "/a", "Show: Part/1 ", "/a/Show- Part-1 joined.mp4"},
        {std::nullopt, "/a", "clip", "/a/clip.mp4"},  // no fallback text: the reservation numbers it
        {QString("x/../y"), "/a", "clip", "/a/clip x-..-y.mp4"},
        {QString("a:b"), "/a/", "clip", "/a/clip a-b.mp4"},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            defaults.setValue(key, *c.stored);
        } else {
            defaults.remove(key);
        }
        EXPECT_EQ(VideoNaming::outputURL(c.folder, c.base, key), c.expected) << c.base.toStdString();
    }
    defaults.setValue(key, "ignored");
    EXPECT_EQ(VideoNaming::outputURLWithoutSuffix("/a", "Show: x", QStringLiteral("mov")), "/a/Show- x.mov");
    defaults.remove(key);
}

// A base name near the file system's limit is cut (whole characters) so the output name, a
// number and the repair copy's longer extension still fit; the suffix and extension stay.
TEST(VideoNaming, LongBaseNamesAreShortenedToFit) {
    auto& defaults = UserDefaults::standard();
    const QString key = QString::fromLatin1(VideoNaming::joinSuffixKey);
    defaults.setValue(key, "joined");
    const QString ascii(250, QLatin1Char('a'));
    const QString accented = QString(120, QChar(0x00E9));  // two bytes each: 240 bytes
    for (const QString& base : {ascii, accented}) {
        const QString name = QFileInfo(VideoNaming::outputURL("/a", base, key)).fileName();
        EXPECT_LE(name.toUtf8().size() + VideoNaming::reservedNameBytes, VideoNaming::maxFileNameBytes);
        EXPECT_TRUE(name.endsWith(QStringLiteral(" joined.mp4"))) << name.toStdString();
        EXPECT_TRUE(base.startsWith(name.chopped(11))) << name.toStdString();
    }
    EXPECT_EQ(VideoNaming::outputURL("/a", "short", key), "/a/short joined.mp4");
    defaults.remove(key);
}
