/*
 * Checks the fixed tables behind the app modes and module categories, and the reading of file
 * lists from notification data. Raw values must survive a round trip unchanged, and the texts,
 * accents and categories are checked by walking the full list of modes, so a new mode is covered
 * as soon as it is listed there. The notification test is separate and shares no state with the
 * mode tests.
 */
#include "Models/AppMode.h"
#include "Models/KivoVideoNotifications.h"

#include <gtest/gtest.h>

#include <set>

using namespace kivo;

TEST(AppMode, RawValuesRoundTripExactly) {
    struct Case { const char* raw; std::optional<AppMode> mode; };
    // The last four rows are near misses: matching is exact, with no folding of case and no
    // trimming.
    const Case cases[] = {
        {"join", AppMode::join}, {"cut", AppMode::cut}, {"thumb", AppMode::thumb},
        {"faceFind", AppMode::faceFind}, {"watermarkFull", AppMode::watermarkFull},
        {"watermarkHidden", AppMode::watermarkHidden}, {"introOutro", AppMode::introOutro},
        {"optimize", AppMode::optimize}, {"encode", AppMode::encode},
        {"Join", std::nullopt}, {"", std::nullopt}, {"facefind", std::nullopt}, {"join ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appModeFromRawValue(QString::fromLatin1(c.raw)), c.mode) << c.raw;
        if (c.mode) {
            EXPECT_EQ(rawValue(*c.mode), QLatin1String(c.raw));
        }
    }
    EXPECT_EQ(moduleCategoryFromRawValue(u"branding"), ModuleCategory::branding);
    EXPECT_FALSE(moduleCategoryFromRawValue(u"Video").has_value());
}

TEST(AppMode, CatalogueIsCompleteAndConsistent) {
    // Every mode has its own raw value, title and texts; the inspector and action labels are
    // derived from the title; accents are valid colours; the categories group modes as the dock does.
    const auto& modes = allAppModes();
    ASSERT_EQ(modes.size(), 9u);
    EXPECT_EQ(modes.front(), AppMode::join);
    EXPECT_EQ(modes.back(), AppMode::encode);
    // The sets drop duplicates, so comparing their sizes with the number of modes after the loop
    // shows that no two modes share a raw value, title or subtitle.
    std::set<QString> raws, titles, subtitles;
    for (AppMode mode : modes) {
        const QString raw = rawValue(mode);
        EXPECT_EQ(appModeFromRawValue(raw), mode) << raw.toStdString();
        raws.insert(raw);
        titles.insert(title(mode));
        subtitles.insert(subtitle(mode));
        EXPECT_FALSE(icon(mode).isEmpty()) << raw.toStdString();
        EXPECT_EQ(inspectorTitle(mode), title(mode) + QStringLiteral(" Inspector"));
        EXPECT_TRUE(primaryActionLabel(mode).endsWith(QStringLiteral(" workflow"))) << raw.toStdString();
        EXPECT_EQ(workflowHighlights(mode).size(), 3) << raw.toStdString();
        const AccentColor accent = accentColor(mode);
        // Channels are fractions from 0 to 1, not values up to 255.
        for (double channel : {accent.r, accent.g, accent.b}) {
            EXPECT_GE(channel, 0.0);
            EXPECT_LE(channel, 1.0);
        }
        // No mode belongs to utilities, yet the category is still listed below, so code that
        // groups modes by category must cope with an empty group.
        EXPECT_NE(category(mode), ModuleCategory::utilities) << raw.toStdString();
    }
    EXPECT_EQ(raws.size(), modes.size());
    EXPECT_EQ(titles.size(), modes.size());
    EXPECT_EQ(subtitles.size(), modes.size());
    // The longest title the dock has to fit.
    EXPECT_EQ(title(AppMode::watermarkHidden), QStringLiteral("Hidden Watermark"));
    // Thumb and Face Find share one slot and so one accent.
    EXPECT_EQ(accentColor(AppMode::thumb), accentColor(AppMode::faceFind));

    using C = ModuleCategory;
    EXPECT_EQ(allModuleCategories(), (std::vector<C>{C::video, C::branding, C::utilities}));
    for (C c : allModuleCategories()) {
        EXPECT_EQ(moduleCategoryFromRawValue(rawValue(c)), c);
        EXPECT_FALSE(title(c).isEmpty());
    }
}

TEST(KivoVideoNotifications, NamesAndDroppedUrls) {
    using namespace KivoVideoNotifications;
    EXPECT_EQ(kivoVideoDidExport(), "kivoVideoDidExport");
    EXPECT_EQ(kivoVideoGlobalFileDrop(), "kivoVideoGlobalFileDrop");
    EXPECT_EQ(kivoVideoOpenFiles(), "kivoVideoOpenFiles");
    EXPECT_EQ(kivoVideoRetryCurrent(), "kivoVideoRetryCurrent");
    // Compares addresses, not text: the function has to return a reference to one lasting string,
    // not build a new one on each call.
    EXPECT_EQ(&kivoVideoDidExport(), &kivoVideoDidExport());  // made once, kept

    const QStringList paths{"/a/x.mp4", "/a/y.mov"};
    EXPECT_EQ(droppedURLs({{"urls", paths}}), paths);
    // A generic variant list is accepted like a string list, provided its elements are strings.
    EXPECT_EQ(droppedURLs({{"urls", QVariantList{"/a/x.mp4"}}}), QStringList{"/a/x.mp4"});
    // A missing key and a value of the wrong type both give an absent result, which differs from
    // an empty list.
    EXPECT_FALSE(droppedURLs({}).has_value());
    EXPECT_FALSE(droppedURLs({{"urls", 3}}).has_value());
    // One wrong element rejects the whole list instead of being skipped. QVariant could convert 4
    // to text, so the stored type has to be checked, not whether a conversion works.
    EXPECT_FALSE(droppedURLs({{"urls", QVariantList{"/a/x.mp4", 4}}}).has_value());
}
