/*
 * Checks how dropped paths and URLs become a flat list of video files, using real files, folders
 * and symlinks in temp folders. A URL is first turned into a path, with a trailing slash marking a
 * folder; the expansion then walks paths marked that way and judges the others by extension alone.
 * The tests fix the order, the removal of repeats and the handling of links that lead back up the
 * tree. One test changes the process-wide locale and has to put it back.
 */
#include "Library/DroppedURLResolver.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <clocale>
#include <unistd.h>

using namespace kivo;

// Lets gtest print readable paths when a comparison fails. It sits in the global namespace, where
// QString lives, because gtest finds it by argument-dependent lookup.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {
// Makes a symlink at the path at. The target need not exist, which is how the dangling link below
// is made.
void link(const QString& target, const QString& at) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
}
}  // namespace

TEST(DroppedURLResolver, FolderTreeInFinderOrderWithHiddenFilesAndSymlinkLoop) {
    const QString root = test::makeTempFolder(QStringLiteral("drop"));
    test::writeFile(root + "/clip 10.mp4");
    test::writeFile(root + "/Clip 2.mp4");
    test::writeFile(root + "/.hidden.mp4");
    test::writeFile(root + "/notes.txt");
    test::writeFile(root + "/Zed.AVI");
    QDir(root).mkdir("sub");
    test::writeFile(root + "/sub/x.mkv");
    link(root, root + "/sub/loop");       // back to the top: must not recurse forever
    link(root + "/sub", root + "/sub/self");
    link(root + "/nowhere", root + "/dangling.mp4");

    // "Clip 2" precedes "clip 10" because case is ignored and 2 is compared with 10 as a number.
    // The content of sub stands where the name sub sorts, between the clips and Zed. The hidden
    // file, the text file and the dangling link are left out, and x.mkv appears once despite both
    // loops.
    const QStringList expected{root + "/Clip 2.mp4", root + "/clip 10.mp4", root + "/sub/x.mkv", root + "/Zed.AVI"};
    EXPECT_EQ(DroppedURLResolver::expandVideoURLs({root + "/"}), expected);

    // The same order under the C locale, in which the process default collation is bytewise.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // The old name was copied into a string first, since a later setlocale call may overwrite the
    // buffer it returned.
    std::setlocale(LC_ALL, "C");
    const QLocale savedLocale;
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(DroppedURLResolver::expandVideoURLs({root + "/"}), expected);
    // Both defaults belong to the whole process, so they are restored for the tests that run after
    // this one.
    QLocale::setDefault(savedLocale);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(DroppedURLResolver, TopLevelRules) {
    const QString root = test::makeTempFolder(QStringLiteral("top"));
    test::writeFile(root + "/a.MOV");
    test::writeFile(root + "/in.mp4");
    test::writeFile(root + "/other.m4v");
    QDir(root).mkdir("folder");
    test::writeFile(root + "/folder/in2.mp4");

    struct Case { QString name; QStringList drop; QStringList expected; };
    // In the second case the folder walk meets other.m4v again and skips it, as it already holds
    // the first place. The other three files follow in sorted order, with the content of folder
    // before in.mp4.
    const Case cases[] = {
        {"upper-case extension, repeat dropped",
         {root + "/a.MOV", root + "/b.txt", root + "/a.MOV"}, {root + "/a.MOV"}},
        {"a file, then its folder: listed once at its first place",
         {root + "/other.m4v", root + "/"},
         {root + "/other.m4v", root + "/a.MOV", root + "/folder/in2.mp4", root + "/in.mp4"}},
        {"current-folder component standardizes away",
         {root + "/./in.mp4", root + "/in.mp4"}, {root + "/in.mp4"}},
        {"folder without a trailing slash is a file without extension", {root + "/folder"}, {}},
        {"missing files pass the extension test", {root + "/ghost.mkv"}, {root + "/ghost.mkv"}},
        {"unreadable folder yields nothing", {root + "/nope/"}, {}},
        {"nothing", {}, {}},
        {"no video", {root + "/x.txt", root + "/noext"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DroppedURLResolver::expandVideoURLs(c.drop), c.expected) << c.name.toStdString();
    }
}

TEST(DroppedURLResolver, PathForDroppedUrlMarksFolders) {
    const QString root = test::makeTempFolder(QStringLiteral("urls"));
    test::writeFile(root + "/a.mp4");
    // The root path has no trailing slash of its own, so the one expected here is added because
    // the path is a folder. A URL that isn't a local file gives an empty string.
    EXPECT_EQ(DroppedURLResolver::pathForDroppedURL(QUrl::fromLocalFile(root)), root + "/");
    EXPECT_EQ(DroppedURLResolver::pathForDroppedURL(QUrl::fromLocalFile(root + "/a.mp4")), root + "/a.mp4");
    EXPECT_EQ(DroppedURLResolver::pathForDroppedURL(QUrl("https://example.com/a.mp4")), QString());
}
