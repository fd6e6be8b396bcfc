// test-label: unit
// Where the inspector goes at each window width, how the dock magnifies, which stage slot a
// stored mode text selects, and how the layout fixtures read their variables.

#include "Views/Shell/ShellLayout.h"
#include "Views/Shell/VisualFixtures.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;

// Checks the shell's layout rules as plain function calls with fixed expected values, without
// opening a window. The inspector and dock tests run tables of cases through one loop, with
// boundary rows chosen so that a shifted threshold fails. The later tests feed text to the mode,
// stage slot and fixture parsers and pin down what happens to unknown, empty or oddly spaced
// input. The tests share no state, so they can run in any order.
TEST(ShellLayout, InspectorPlacementByWidth) {
    struct Case {
        double width;
        bool visible;
        bool isInline, compact, overlay;
        double inlineWidth;
    };
    // Rows sit on both sides of a threshold: 1179 to 1180 turns the overlay into an inline
    // inspector, and 1459 to 1460 ends compact and widens it from 292 to 312. The hidden rows show
    // that compact and inlineWidth follow the width alone.
    const Case cases[] = {
        {980, true, false, true, true, 292},    {1179, true, false, true, true, 292},
        {1180, true, true, true, false, 292},   {1459, true, true, true, false, 292},
        {1460, true, true, false, false, 312},  {1600, true, true, false, false, 312},
        {1600, false, false, false, false, 312}, {1179, false, false, true, false, 292},
    };
    for (const Case& c : cases) {
        const ShellLayout l = ShellLayout::decide(c.width, c.visible);
        SCOPED_TRACE(testing::Message() << c.width << (c.visible ? " visible" : " hidden"));
        EXPECT_EQ(l.isInline, c.isInline);
        EXPECT_EQ(l.isCompact, c.compact);
        EXPECT_EQ(l.isOverlay, c.overlay);
        EXPECT_DOUBLE_EQ(l.inlineWidth, c.inlineWidth);
        EXPECT_DOUBLE_EQ(l.overlayWidth, 320);
    }
    // 288 is 72 percent of 400, but 72 percent of 300 is only 216, so a plain proportion cannot
    // give both widths.
    EXPECT_DOUBLE_EQ(ShellLayout::decide(300, true).overlayWidth, 260);
    EXPECT_DOUBLE_EQ(ShellLayout::decide(400, true).overlayWidth, 288);
}

TEST(ShellLayout, DockMagnification) {
    using M = AppMode;
    struct Case {
        std::optional<M> hovered;
        M mode;
        bool selected;
        double expected;
    };
    // The hovered tile expects 1.12 and its direct neighbours 1.04. A selected tile expects 1.08
    // with no hover, but 1.06 when a tile further off is hovered.
    const Case cases[] = {
        {std::nullopt, M::join, true, 1.08},      {std::nullopt, M::cut, false, 1.0},
        {M::optimize, M::optimize, false, 1.12},  {M::optimize, M::cut, false, 1.04},
        {M::optimize, M::encode, false, 1.04},    {M::optimize, M::join, false, 1.0},
        {M::optimize, M::join, true, 1.06},       {M::encode, M::watermarkFull, false, 1.04},
        {M::encode, M::join, false, 1.0},         {M::faceFind, M::join, true, 1.08},
        {M::faceFind, M::cut, false, 1.0},        {M::thumb, M::introOutro, false, 1.04},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ModeDock::magnification(c.mode, c.selected, c.hovered), c.expected)
            << rawValue(c.mode).toStdString() << " hovered " << (c.hovered ? rawValue(*c.hovered).toStdString() : "-");
    }
    EXPECT_EQ(ModeDock::dockOrder().size(), 8u);
    // Having no dock position is why hovering faceFind gives the no-hover values in the table.
    EXPECT_FALSE(ModeDock::dockPosition(M::faceFind));
}

TEST(ShellLayout, StoredModeTextsAndStageSlots) {
    EXPECT_EQ(selectedMode(QStringLiteral("faceFind")), AppMode::faceFind);
    EXPECT_EQ(selectedMode(QStringLiteral("bogus")), AppMode::join);
    EXPECT_EQ(selectedMode(QString()), AppMode::join);
    EXPECT_EQ(selectedMode(QStringLiteral("Cut")), AppMode::join) << "raw values are case-sensitive";
    // Slots are not one per mode: faceFind parses as its own mode yet shares a slot with thumb.
    EXPECT_EQ(stageSlot(QStringLiteral("faceFind")), stageSlot(QStringLiteral("thumb")));
    EXPECT_EQ(stageSlot(QStringLiteral("bogus")), stageSlot(QStringLiteral("join")));
    EXPECT_NE(stageSlot(QStringLiteral("watermarkFull")), stageSlot(QStringLiteral("watermarkHidden")));
}

TEST(VisualFixtures, SizeWordsAndQueueCounts) {
    EXPECT_EQ(VisualFixtures::windowSize(QStringLiteral("WiDe")), QSize(1600, 1000));
    EXPECT_EQ(VisualFixtures::windowSize(QStringLiteral("medium")), QSize(1180, 820));
    EXPECT_EQ(VisualFixtures::windowSize(QStringLiteral("narrow")), QSize(980, 680));
    EXPECT_FALSE(VisualFixtures::windowSize(QStringLiteral(" wide")));
    EXPECT_FALSE(VisualFixtures::windowSize(QStringLiteral("huge")));

    // Zero and negatives count as no value, spaces are not trimmed, and leading zeros stay
    // decimal: "0012" is 12, not octal 10.
    const std::pair<const char*, std::optional<int>> counts[] = {
        {"3", 3}, {"+3", 3}, {"0", std::nullopt}, {"-2", std::nullopt}, {"", std::nullopt},
        {"abc", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt}, {"+", std::nullopt}, {"0012", 12}};
    for (const auto& [text, expected] : counts) EXPECT_EQ(VisualFixtures::queueCount(QString::fromLatin1(text)), expected) << text;

    const QStringList paths = VisualFixtures::placeholderPaths(3);
    // A hard stop, because paths[0] and paths[2] are indexed below.
    ASSERT_EQ(paths.size(), 3);
    const QString name = QFileInfo(paths[0]).fileName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("001_Campaign_2026_Final_Approved")));
    EXPECT_TRUE(name.endsWith(QStringLiteral("_Layout_Validation_001.mp4")));
    EXPECT_TRUE(QFileInfo(paths[2]).fileName().startsWith(QStringLiteral("003_")));
    EXPECT_EQ(QFileInfo(paths[0]).dir().dirName(), QStringLiteral("kivovideo-visual-fixtures"));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(paths[0]).path())) << "nothing is written to disk";
    // Numbers start at one and are padded to three digits, so index 999 is item 1000 and grows to
    // four digits instead of being cut.
    EXPECT_TRUE(QFileInfo(VisualFixtures::placeholderPaths(1000)[999]).fileName().startsWith(QStringLiteral("1000_")));
}
