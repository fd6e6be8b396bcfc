// Checks before any work, and how a finished file takes its place: copy, overwrite and backup.

#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

using namespace kivo;
using namespace kivo::IntroOutroOverlayEngine::detail;

namespace {

using kivo::test::writeFile;

// Returns the marker "<missing>" when the file can't be opened, so a lost file never compares
// equal to real content and differs visibly from an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Turns the outcome into one number: the code of a thrown Error, or 0 when the work returns
// normally. Other exception types aren't caught here and fail the calling test.
int codeOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.code();
    }
    return 0;
}

}  // namespace

TEST(IntroOutroChecks, SettingsAreCheckedInOrderBeforeAnyToolLookup) {
    // With no tools to be found, any lookup would fail with 1000 first.
    const ToolLookup::ScopedSearchFoldersForTesting noTools({test::makeTempFolder("empty-tools")});
    const QString folder = test::makeTempFolder("checks");
    const QString input = folder + "/clip.mp4";
    writeFile(input, "not looked at");
    const QString logo = folder + "/logo.png";
    writeFile(logo, "png");

    // A logo that is absent (nullopt) and one that is an empty string are separate rows because
    // both have to end in 1002.
    struct Case {
        const char* name;
        bool enabled;
        std::optional<QString> logo;
        int code;
        const char* message;
    };
    // The rows follow the order of the checks. The first breaks two rules at once, disabled and no
    // logo, and 1001 shows that the switch is tested first. The path with a trailing space names
    // no file on disk, so 1003 shows that it is used as given. The last row passes the settings
    // checks and so reaches the tool lookup, which fails with 1000.
    const Case cases[] = {
        {"disabled without logo", false, std::nullopt, 1001, "Overlay is disabled"},
        {"no logo", true, std::nullopt, 1002, "Missing logo file"},
        {"empty logo path", true, QString(), 1002, "Missing logo file"},
        {"logo missing on disk", true, folder + "/nowhere.png", 1003, "Logo file not found"},
        {"path not trimmed", true, logo + " ", 1003, "Logo file not found"},
        {"logo present: tools next", true, logo, 1000, "Missing ffmpeg or ffprobe"},
    };
    for (const Case& c : cases) {
        IntroOutroOverlaySettings settings;
        settings.isEnabled = c.enabled;
        settings.logoSourcePath = c.logo;
        try {
            IntroOutroOverlayEngine::process(input, settings);
            // Reached only if process returns. The failure is non-fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "KivoVideo") << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
            EXPECT_EQ(describe(error), QString::fromUtf8(c.message)) << c.name;
        }
    }
    EXPECT_EQ(readFile(input), "not looked at");
}

TEST(IntroOutroChecks, LogoIsScaledToTheFrameWidth) {
    const QString folder = test::makeTempFolder("logo");
    QImage image(200, 100, QImage::Format_ARGB32);
    image.fill(Qt::white);
    ASSERT_TRUE(image.save(folder + "/logo.png"));
    IntroOutroSourceInfo source;
    IntroOutroOverlaySettings settings;

    struct Case {
        double frameWidth;
        IntroOutroLogoSize size;
        const char* name;
        QSize pixels;
    };
    // The expected widths are about 12% of the frame for medium (230 of 1920) and 16% for large
    // (614 of 3840). The small row's 24 of 100 is a bigger share than large gets, as a lower limit
    // on the width would give. The height keeps the image's 2:1 shape, and the file name carries
    // the width.
    const Case cases[] = {
        {1920, IntroOutroLogoSize::medium, "logo-230.png", {230, 115}},
        {100, IntroOutroLogoSize::small, "logo-24.png", {24, 12}},
        {3840, IntroOutroLogoSize::large, "logo-614.png", {614, 307}},
    };
    for (const Case& c : cases) {
        source.size = QSizeF(c.frameWidth, 100);
        settings.size = c.size;
        const QString written = prepareResizedLogo(folder + "/logo.png", source, settings, folder);
        EXPECT_EQ(QFileInfo(written).fileName(), c.name);
        EXPECT_EQ(QImage(written).size(), c.pixels) << c.name;
    }
    writeFile(folder + "/broken.png", "not an image");
    // A logo that exists but can't be decoded has its own code, 1005, apart from the 1003 of a
    // missing file.
    EXPECT_EQ(codeOf([&] { prepareResizedLogo(folder + "/broken.png", source, settings, folder); }), 1005);
}

TEST(IntroOutroFinalize, CopyAndOverwriteReplaceByOneRename) {
    for (auto mode : {IntroOutroOutputMode::copy, IntroOutroOutputMode::overwrite}) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        const QString folder = test::makeTempFolder("finalize");
        const QString input = folder + "/clip.mov";
        writeFile(input, "original");
        const QString finalOutput = plannedOutputURL(input, mode);
        // Only copy mode writes beside the input. In overwrite mode the planned output is the
        // input itself, so this write would destroy the "original" content set up above.
        if (mode == IntroOutroOutputMode::copy) writeFile(finalOutput, "older output");
        const QString temp = temporaryOutputURL(finalOutput);
        writeFile(temp, "new content");

        finalizeOutput(temp, finalOutput, input, mode);
        EXPECT_EQ(readFile(finalOutput), "new content");
        EXPECT_EQ(readFile(input), mode == IntroOutroOutputMode::copy ? "original" : "new content");
        // Nothing else is left: no side copy, no temporary file.
        const QStringList expected = mode == IntroOutroOutputMode::copy ? QStringList{"clip.mov", "clip_intro.mp4"}
                                                                        : QStringList{"clip.mov"};
        // Hidden files and folders are listed too, so a leftover dot file or a stray backup folder
        // would break the match.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::Dirs, QDir::Name),
                  expected);
    }
}

TEST(IntroOutroFinalize, BackupNeverReplacesAnEarlierBackup) {
    const QString folder = test::makeTempFolder("backup");
    const QString input = folder + "/clip.mp4";
    writeFile(input, "first original");
    // Each round backs up what the input held before it, so the backups lag one step behind:
    // "first result" lands in "clip 2.mp4" during the second round, and "third result" exists only
    // as the input.
    for (const char* content : {"first result", "second result", "third result"}) {
        const QString temp = temporaryOutputURL(input);
        writeFile(temp, content);
        finalizeOutput(temp, input, input, IntroOutroOutputMode::backup);
        EXPECT_EQ(readFile(input), content);
    }
    EXPECT_EQ(readFile(folder + "/backup/clip.mp4"), "first original");
    EXPECT_EQ(readFile(folder + "/backup/clip 2.mp4"), "first result");
    EXPECT_EQ(readFile(folder + "/backup/clip 3.mp4"), "second result");
    // Folders are left out of this listing, since the backup folder is expected here.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"clip.mp4"});
}

// With no temporary file to move, finalizeOutput has to throw and still leave the original under
// its own name. In backup mode that also means no copy stays behind in the backup folder.
TEST(IntroOutroFinalize, AFailedMoveLeavesTheInputInPlace) {
    for (auto mode : {IntroOutroOutputMode::overwrite, IntroOutroOutputMode::backup}) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        const QString folder = test::makeTempFolder("failed-move");
        const QString input = folder + "/clip.mp4";
        writeFile(input, "original");
        const QString missingTemp = temporaryOutputURL(input);  // never written
        EXPECT_THROW(finalizeOutput(missingTemp, input, input, mode), Error);
        EXPECT_EQ(readFile(input), "original");
        EXPECT_FALSE(QFileInfo::exists(folder + "/backup/clip.mp4"));
    }
}
