// test-label: media
#include "Platform/Render/LogoImage.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace kivo;

// Logos are judged by their content, not their names: a picture Qt has no reader for (TIFF) is
// still read, with its alpha channel, whatever it is called; a file that is no picture reads as nothing.
TEST(LogoImageTest, PicturesAreReadByTheirContentAndOtherFilesAreNot) {
    ASSERT_FALSE(QImageReader::supportedImageFormats().contains("tiff")) << "the case needs a format only OpenCV reads";
    const QString folder = test::makeTempFolder(QStringLiteral("logos"));
    const QString tiff = folder + QStringLiteral("/mark.tif");
    const auto made = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                             QStringLiteral("-i"), QStringLiteral("color=c=0x0000ff:s=60x30,format=rgba"),
                             QStringLiteral("-frames:v"), QStringLiteral("1"), tiff});
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
    ASSERT_FALSE(test::copyInto(folder, QStringLiteral("tiff named.png"), tiff).isEmpty());
    test::writeFile(folder + QStringLiteral("/text.png"), "not a picture");
    test::writeFile(folder + QStringLiteral("/empty.png"));

    struct Case {
        QString name;
        QSize size;  // empty: nothing is read
    };
    const Case cases[] = {
        {QStringLiteral("mark.tif"), {60, 30}},
        {QStringLiteral("tiff named.png"), {60, 30}},
        {QStringLiteral("text.png"), {0, 0}},
        {QStringLiteral("empty.png"), {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QImage image = LogoImage::read(folder + u'/' + c.name);
        EXPECT_EQ(image.size(), c.size);
        if (image.isNull()) continue;
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(image.pixelColor(30, 15), QColor(0, 0, 255));
    }
    // Read larger than asked: scaled down, keeping the aspect.
    EXPECT_EQ(LogoImage::read(tiff, 20).size(), QSize(20, 10));
}
