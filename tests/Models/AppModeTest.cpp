#include "Models/AppMode.h"
#include "Models/KivoVideoNotifications.h"

#include <gtest/gtest.h>

#include <set>

using namespace kivo;

TEST(AppMode, RawValuesRoundTripExactly) {
    struct Case { const char* raw; std::optional<AppMode> mode; };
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

TEST(AppMode, CatalogueOrderAndTexts) {
    struct Row {
        AppMode mode;
        const char* title;
        const char* icon;
        ModuleCategory category;
        const char* subtitle;
        const char* inspector;
        const char* action;
        AccentColor accent;
        QStringList highlights;
    };
    using C = ModuleCategory;
    const std::vector<Row> rows{
        {AppMode::join, "Join", "rectangle.3.group", C::video, "Drop, sort, join", "Join Inspector", "Join workflow",
         {0.10, 0.62, 1.00}, {"Orientation-safe canvas", "Manual reorder kept", "Export validation"}},
        {AppMode::cut, "Cut", "scissors", C::video, "Trim, preview, cut", "Cut Inspector", "Cut workflow",
         {1.00, 0.30, 0.22}, {"Trim with preview", "Fast export path", "Clip-focused output"}},
        {AppMode::thumb, "Thumb", "square.grid.2x2", C::branding, "General thumb sheet export", "Thumb Inspector",
         "Thumb workflow", {0.64, 0.36, 1.00},
         {"General frame selection", "Grid and quality control", "Optional quality tuning"}},
        {AppMode::faceFind, "Face Find", "person.2", C::branding, "Face-led sheet export", "Face Find Inspector",
         "Face Find workflow", {0.64, 0.36, 1.00},
         {"Face-led selection", "Grid and quality control", "Optional quality tuning"}},
        {AppMode::watermarkFull, "Full Watermark", "photo.badge.arrow.down", C::branding, "Logo from start to finish",
         "Full Watermark Inspector", "Full watermark workflow", {0.18, 0.34, 1.00},
         {"Full overlay only", "Smart placement", "FFmpeg-safe export"}},
        {AppMode::watermarkHidden, "Hidden Watermark", "eye.slash.circle.fill", C::branding, "Bursts and fast path",
         "Hidden Watermark Inspector", "Hidden watermark workflow", {1.00, 0.56, 0.08},
         {"Hidden bursts", "Quick route options", "Segment-safe export"}},
        {AppMode::introOutro, "Intro/Outro", "film.stack", C::branding, "Logo on intro and outro",
         "Intro/Outro Inspector", "Intro/Outro workflow", {0.10, 0.88, 0.66},
         {"Encode only intro/outro", "Concat-safe fallback", "Logo timing control"}},
        {AppMode::optimize, "Smart Optimize", "gauge.with.dots.needle.33percent", C::video, "Auto compress",
         "Smart Optimize Inspector", "Smart Optimize workflow", {0.46, 0.88, 0.18},
         {"Smart gate analysis", "Telegram stream ready", "Quality-aware shrink"}},
        {AppMode::encode, "Encode", "film.stack", C::video, "Hardware export", "Encode Inspector", "Encode workflow",
         {0.08, 0.78, 0.92}, {"Hardware encode", "Sequential queue", "Preset control"}},
    };
    ASSERT_EQ(allAppModes().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(allAppModes()[i], r.mode) << i;
        EXPECT_EQ(title(r.mode), QLatin1String(r.title));
        EXPECT_EQ(icon(r.mode), QLatin1String(r.icon));
        EXPECT_EQ(category(r.mode), r.category) << r.title;
        EXPECT_EQ(subtitle(r.mode), QLatin1String(r.subtitle));
        EXPECT_EQ(inspectorTitle(r.mode), QLatin1String(r.inspector));
        EXPECT_EQ(primaryActionLabel(r.mode), QLatin1String(r.action));
        EXPECT_EQ(accentColor(r.mode), r.accent) << r.title;
        EXPECT_EQ(workflowHighlights(r.mode), r.highlights);
    }
    EXPECT_EQ(title(AppMode::watermarkHidden).size(), 16);
    EXPECT_EQ(allModuleCategories(), (std::vector<C>{C::video, C::branding, C::utilities}));
    EXPECT_EQ(title(C::video), "Video");
    EXPECT_EQ(title(C::branding), "Branding");
    EXPECT_EQ(title(C::utilities), "Utilities");
}

TEST(KivoVideoNotifications, NamesAndDroppedUrls) {
    using namespace KivoVideoNotifications;
    EXPECT_EQ(kivoVideoDidExport(), "kivoVideoDidExport");
    EXPECT_EQ(kivoVideoGlobalFileDrop(), "kivoVideoGlobalFileDrop");
    EXPECT_EQ(kivoVideoOpenFiles(), "kivoVideoOpenFiles");
    EXPECT_EQ(kivoVideoRetryCurrent(), "kivoVideoRetryCurrent");
    EXPECT_EQ(&kivoVideoDidExport(), &kivoVideoDidExport());  // made once, kept

    const QStringList paths{"/a/x.mp4", "/a/y.mov"};
    EXPECT_EQ(droppedURLs({{"urls", paths}}), paths);
    EXPECT_EQ(droppedURLs({{"urls", QVariantList{"/a/x.mp4"}}}), QStringList{"/a/x.mp4"});
    EXPECT_FALSE(droppedURLs({}).has_value());
    EXPECT_FALSE(droppedURLs({{"urls", 3}}).has_value());
    EXPECT_FALSE(droppedURLs({{"urls", QVariantList{"/a/x.mp4", 4}}}).has_value());
}
