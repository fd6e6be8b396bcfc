// test-label: media
#include "Engines/ContactSheets/FaceFindExporter.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"
#include "support/VisionFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;

namespace {

// A 2 s clip of the portrait photograph.
QString portraitClip() {
    // The base name matters: the portrait sheet test expects the last log line to end in "portrait
    // copy.jpg".
    const QString target = QDir(test::makeTempFolder()).filePath(QStringLiteral("portrait.mp4"));
    // `-loop 1` repeats the single image without end, so `-t 2` is what stops the encode; at 25
    // fps that gives 50 frames.
    const auto result = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-loop"), QStringLiteral("1"),
                             QStringLiteral("-i"), test::portraitPhotoPath(), QStringLiteral("-t"), QStringLiteral("2"),
                             QStringLiteral("-r"), QStringLiteral("25"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                             QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), target});
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return target;
}

// A clip whose header is intact but whose coded pictures are all zero bytes.
QString undecodableClip() {
    test::ClipSpec spec;
    spec.fastStart = true;
    spec.audio = false;
    // Work on a copy, since the bytes are overwritten below; its own folder also lets the failure
    // test count files there.
    const QString target = test::copyToNewFolder(test::clip(spec), QStringLiteral("broken.mp4"));
    QFile file(target);
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Walk the top-level boxes and blank the media data.
    qsizetype at = 0;
    while (at + 8 <= bytes.size()) {
        // A box starts with its size as four big-endian bytes. The `quint8` casts keep bytes above
        // 127 from being sign-extended: 00 00 01 90 reads as 400.
        const quint32 size = (quint8(bytes[at]) << 24) | (quint8(bytes[at + 1]) << 16) | (quint8(bytes[at + 2]) << 8) |
                             quint8(bytes[at + 3]);
        // The type follows the size, and the payload starts 8 bytes in. Blanking from there keeps
        // the box header, so the file's structure can still be read; the `min` keeps a size
        // running past the end within the buffer.
        if (bytes.mid(at + 4, 4) == "mdat") {
            for (qsizetype i = at + 8; i < std::min<qsizetype>(bytes.size(), at + size); ++i) bytes[i] = 0;
        }
        // A size under 8 cannot even cover the box header, and 0 would leave `at` where it is and
        // loop forever.
        if (size < 8) break;
        at += size;
    }
    // `readAll` left the position at the end, so writing without this seek would append. The
    // length is unchanged, so the write replaces the whole file.
    file.seek(0);
    file.write(bytes);
    return target;
}

}  // namespace

TEST(FaceFindExportTest, ClipWithoutFacesRunsEveryPassAndFillsTheSheetWithPlainFrames) {
    // A stored grid size would change the layout; without one the export uses 3x3, hence the 9
    // frames expected below.
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));
    const QString input = test::copyToNewFolder(test::fixture(Fixture::landscape25), QStringLiteral("beach day.mp4"));
    QStringList lines;
    std::vector<double> progress;
    const QString output = FaceFindExporter::exportSheet(
        input, RunEvents::progressOnly([&](double p) { progress.push_back(p); }), [&](const QString& line) { lines << line; });

    EXPECT_EQ(QFileInfo(output).fileName(), QStringLiteral("beach day copy.jpg"));
    EXPECT_EQ(QImage(output).size(), QSize(640, 360));
    // The whole list is compared, so an added, reworded or reordered log line fails here.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("facefind export start beach day.mp4"), QStringLiteral("facefind duration 2.000"),
                                  QStringLiteral("facefind source size 640x360"), QStringLiteral("facefind layout 3x3 frames 9"),
                                  QStringLiteral("facefind quality 0.80"), QStringLiteral("facefind samples 9"),
                                  QStringLiteral("facefind selected 9 target 9"), QStringLiteral("facefind canvas ready 640x360"),
                                  QStringLiteral("facefind export done beach day copy.jpg")}));
    // Primary (28 times), dense (16), strict (34) and plain (9) passes each reported progress.
    ASSERT_EQ(progress.size(), 28u + 16u + 34u + 9u + 1u);
    // Each index is the last report of a pass: 27, then 43, 77 and 86. The strict pass ends at
    // 0.96, below the dense pass's 0.97, so progress is not expected to rise steadily. The one
    // remaining report is the final 1.0.
    EXPECT_NEAR(progress[27], 0.92, 1e-12);
    EXPECT_NEAR(progress[28 + 15], 0.97, 1e-12);
    EXPECT_NEAR(progress[28 + 16 + 33], 0.96, 1e-12);
    EXPECT_NEAR(progress[28 + 16 + 34 + 8], 0.98, 1e-12);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST(FaceFindExportTest, ClipOfAFaceGivesFaceFramesOnAPortraitSheet) {
    // Two cells a side make four, the target in the "selected 4 target 4" line.
    UserDefaults::standard().setValue(QStringLiteral("kivoVideo.faceFind.gridSideCount"), 2);
    QStringList lines;
    const QString output = FaceFindExporter::exportSheet(portraitClip(), {}, [&](const QString& l) { lines << l; });
    // Cleared before the checks so that the setting does not reach later tests in the process.
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));
    EXPECT_EQ(QImage(output).size(), QSize(512, 600));
    // 28 is the primary pass's sample count for a clip this short, whereas the faceless clip above
    // logs the 9 plain samples.
    EXPECT_TRUE(lines.contains(QStringLiteral("facefind samples 28"))) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("facefind selected 4 target 4")));
    EXPECT_EQ(lines.last(), QStringLiteral("facefind export done portrait copy.jpg"));
}

TEST(FaceFindExportTest, FilesWithoutUsablePicturesFailAfterBothLinesAndWriteNothing) {
    struct Case {
        QString input;
        // Empty means that the failure must be an `Error` other than `VideoProcessingError`.
        std::optional<VideoProcessingErrorCode> code;
    };
    const Case cases[] = {{undecodableClip(), VideoProcessingErrorCode::exportFailed},
                          {test::copyToNewFolder(test::fixture(Fixture::audioOnly)), VideoProcessingErrorCode::missingInput},
                          {test::copyToNewFolder(test::fixture(Fixture::notAVideo)), std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        QStringList lines;
        try {
            FaceFindExporter::exportSheet(c.input, {}, [&](const QString& l) { lines << l; });
            ADD_FAILURE() << "exported";
        } catch (const VideoProcessingError& error) {
            // Testing `c.code` first makes this fail for a row without a code, rather than
            // dereference an empty optional.
            EXPECT_TRUE(c.code && error.value() == *c.code);
        } catch (const Error&) {
            EXPECT_FALSE(c.code);
        }
        // Stops the test here when lines are absent, as `last()` below needs a non-empty list.
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("facefind export failed early "));
        }));
        EXPECT_TRUE(lines.last().startsWith(QStringLiteral("facefind fallback path failed "))) << lines.last().toStdString();
        // Each input sits alone in its folder, so a second file would be a sheet or a leftover of
        // the failed export.
        EXPECT_EQ(QDir(QFileInfo(c.input).absolutePath()).entryList(QDir::Files).size(), 1) << "nothing written";
    }
}
