// test-label: media
#include "Engines/ContactSheets/VideoThumbExporter.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace kivo;
using kivo::test::Fixture;

namespace {

// Mean brightness (0...255) of the middle half of a grid cell.
double cellBrightness(const QImage& sheet, int columns, int rows, int index) {
    // Taking the middle half keeps neighbouring cells out of the mean. For cell 3 of a 2 by 2
    // sheet of 640 x 360, the cell is 320 x 180 and the sampled area starts at (400, 225) and
    // measures 160 x 90.
    const int cw = sheet.width() / columns, ch = sheet.height() / rows;
    const QRect cell((index % columns) * cw + cw / 4, (index / columns) * ch + ch / 4, cw / 2, ch / 2);
    double sum = 0;
    int count = 0;
    // The bottom and right of a QRect are its last pixels, not one past them, hence the <=. Every
    // second pixel in each direction is enough for a mean.
    for (int y = cell.top(); y <= cell.bottom(); y += 2) {
        for (int x = cell.left(); x <= cell.right(); x += 2) {
            sum += qGray(sheet.pixel(x, y));
            ++count;
        }
    }
    return sum / count;
}

class ThumbExport : public ::testing::Test {
protected:
    // This is the only key the tests here write. If it stayed, the side of 3 stored by one test
    // would give later tests nine cells instead of four.
    void SetUp() override { UserDefaults::standard().remove(QStringLiteral("kivoVideo.thumb.gridSideCount")); }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(ThumbExport, SheetOfFourFramesAtTheDisplaySizeWithProgressPerWindow) {
    // The sheet is written next to its input, so each test works on a copy in a folder of its own
    // and leaves the fixtures' folder alone.
    const QString input = test::copyToNewFolder(test::fixture(Fixture::landscape25), QStringLiteral("holiday clip.mp4"));
    std::vector<double> progress;
    const QString output = VideoThumbExporter::exportSheet(input, RunEvents::progressOnly([&](double p) { progress.push_back(p); }));

    EXPECT_EQ(QFileInfo(output).fileName(), QStringLiteral("holiday clip copy.jpg"));
    EXPECT_EQ(QFileInfo(output).absolutePath(), QFileInfo(input).absolutePath());
    const QImage sheet(output);
    ASSERT_EQ(sheet.size(), QSize(640, 360));
    // A cell left empty would be black, with a mean near 0, so a mean above 20 shows that a
    // picture was placed.
    for (int i = 0; i < 4; ++i) EXPECT_GT(cellBrightness(sheet, 2, 2, i), 20) << "cell " << i;

    // The windows share the first 0.85 of the progress, 0.85 / 4 = 0.2125 each, and the final 1.0
    // follows as a call of its own.
    const std::vector<double> expected{0.2125, 0.425, 0.6375, 0.85, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12);
}

TEST_F(ThumbExport, RotatedSourceGivesAPortraitSheetAndLargerGridsAddWindows) {
    const QString rotated = test::copyToNewFolder(test::fixture(Fixture::rotated90));
    EXPECT_EQ(QImage(VideoThumbExporter::exportSheet(rotated)).size(), QSize(360, 640));

    UserDefaults::standard().setValue(QStringLiteral("kivoVideo.thumb.gridSideCount"), 3);
    const QString input = test::copyToNewFolder(test::fixture(Fixture::landscape25));
    int calls = 0;
    const QImage sheet(VideoThumbExporter::exportSheet(input, RunEvents::progressOnly([&](double) { ++calls; })));
    EXPECT_EQ(calls, 10) << "nine windows and the final 1.0";
    for (int i = 0; i < 9; ++i) EXPECT_GT(cellBrightness(sheet, 3, 3, i), 20) << "cell " << i;
}

TEST_F(ThumbExport, DarkStretchesStillGiveEveryCellAFrame) {
    // Black for the first 0.8 s: the first window holds only black candidates (the relaxed order
    // still places one), the second has one lit candidate at its end, which wins.
    test::ClipSpec spec;
    spec.blackFrom = 0;
    spec.blackTo = 0.8;
    const QString input = test::copyToNewFolder(test::clip(spec), QStringLiteral("dark.mp4"));
    int calls = 0;
    const QImage sheet(VideoThumbExporter::exportSheet(input, RunEvents::progressOnly([&](double) { ++calls; })));
    // Four windows and the final 1.0: a window with only black candidates still reports its step.
    EXPECT_EQ(calls, 5);
    EXPECT_LT(cellBrightness(sheet, 2, 2, 0), 20);
    for (int i = 1; i < 4; ++i) EXPECT_GT(cellBrightness(sheet, 2, 2, i), 20) << "cell " << i;
}

TEST_F(ThumbExport, CellsShowDifferentMomentsInsideTheirWindowsOnSparseKeyFrames) {
    // 8 s at 25 fps with key frames 4 s apart. Each cell must show a frame within the thumb
    // profile's tolerance (0.45 s) of one of its window's five candidate times; the four windows
    // lie far apart, so the cells show four different moments, in time order.
    test::ClipSpec spec;
    spec.seconds = 8;
    spec.gop = 100;
    spec.audio = false;
    const QString input = test::copyToNewFolder(test::clip(spec), QStringLiteral("phone.mp4"));
    const QImage sheet(VideoThumbExporter::exportSheet(input));  // the thumb profile: nothing stored
    ASSERT_EQ(sheet.size(), QSize(640, 360));

    QList<double> frameTimes;
    for (int i = 0; i < 200; ++i) frameTimes << i / 25.0;
    // The bounds are fractions of the duration. The first window runs from 0.48 s to 1.44 s of the
    // 8 s, with candidates at 0.48, 0.72, 0.96, 1.20 and 1.44 s.
    const double windows[4][2] = {{0.06, 0.18}, {0.24, 0.42}, {0.52, 0.72}, {0.78, 0.96}};
    double previous = -1;
    for (int cell = 0; cell < 4; ++cell) {
        // The time band runs along the bottom eighth of each frame; a cell shows the whole frame.
        const QPoint band((cell % 2) * 320 + 160, (cell / 2) * 180 + 180 - 8);
        // The colour of the band identifies the frame, so the time shown can be read back from the
        // finished sheet.
        const double shown = test::nearestFrameTime(sheet.pixelColor(band), frameTimes);
        const double start = windows[cell][0], end = windows[cell][1], mid = (start + end) / 2;
        double nearest = 1e9;
        for (double fraction : {start, (start + mid) / 2, mid, (mid + end) / 2, end}) {
            nearest = std::min(nearest, std::abs(shown - fraction * 8));
        }
        // A cell that settled for the nearest key frame fails here: the one at 0 s is 0.48 s away
        // from the first window's earliest candidate, just over the tolerance.
        EXPECT_LE(nearest, 0.45 + 1e-6) << "cell " << cell << " shows " << shown;
        // The tolerance alone does not keep neighbours apart. The first cell may show up to 1.44 +
        // 0.45 = 1.89 s and the second from 1.92 - 0.45 = 1.47 s, so only this strict comparison
        // rules out the same frame in both.
        EXPECT_GT(shown, previous) << "cell " << cell;
        previous = shown;
    }
}

TEST_F(ThumbExport, InputsWithoutPicturesFailAndWriteNothing) {
    struct Case {
        Fixture which;
        // An empty code means that the export must fail with an Error other than
        // VideoProcessingError.
        std::optional<VideoProcessingErrorCode> code;
    };
    for (const Case& c : {Case{Fixture::audioOnly, VideoProcessingErrorCode::missingInput}, Case{Fixture::notAVideo, std::nullopt},
                          Case{Fixture::zeroByte, std::nullopt}}) {
        const QString input = test::copyToNewFolder(test::fixture(c.which));
        try {
            VideoThumbExporter::exportSheet(input);
            // This records the failure without leaving the loop, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "exported " << input.toStdString();
        } catch (const VideoProcessingError& error) {
            // With no expected code the left side is false, so the optional is not dereferenced
            // and the check fails, as it must for the wrong kind of error.
            EXPECT_TRUE(c.code && error.value() == *c.code) << input.toStdString();
        } catch (const Error&) {
            EXPECT_FALSE(c.code) << input.toStdString();
        }
        // The folder was made for this case, so the one file in it is the input copy.
        EXPECT_EQ(QDir(QFileInfo(input).absolutePath()).entryList(QDir::Files).size(), 1) << "nothing written";
    }
}
