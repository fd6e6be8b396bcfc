// test-label: unit
#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Vision/HumanDetector.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImageReader>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

using namespace kivo;
using namespace kivo::VideoContactSheetExporterBase;

namespace {

// The settings tests drive the exporter through this one process-wide store: they write a key,
// call a reading function and compare what it returns. A value left behind would be seen by the
// next test, so every test that writes a key runs on the fixture below. The tests of canvas size,
// times, measures, collage and JPEG writing take their input as arguments instead.
UserDefaults& store() { return UserDefaults::standard(); }

// Removes every contact-sheet key before and after a test.
class ContactSheetSettings : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* k : {selectionProfileKey, adultModeEnabledKey, adultModePresetKey}) store().remove(QString::fromLatin1(k));
        // The empty mode gives keys without a mode part, such as kivoVideo.gridSideCount, so this
        // loop removes nine keys in all.
        for (const QString& mode : {QStringLiteral("thumb."), QStringLiteral("faceFind."), QString()}) {
            for (const char* name : {"gridSideCount", "gridFrameCount", "exportQuality"}) {
                store().remove(QStringLiteral("kivoVideo.") + mode + QString::fromLatin1(name));
            }
        }
    }
};

// A person-free detector, so the measures below depend on the pictures alone.
class NobodyDetector : public HumanDetector {
public:
    std::vector<HumanObservation> detect(const Frame&) const override { return {}; }
};

Frame solid(int width, int height, int grey) {
    Frame frame(width, height);
    frame.mat().setTo(cv::Scalar(grey, grey, grey, 255));
    return frame;
}

Frame checkerboard(int width, int height, int cell) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division groups the pixels into cells, and the parity of the two cell
            // indices picks the colour. With cell 4, pixel (3, 0) gives 0 and is black, (4, 0)
            // gives 1 and is white, and (4, 4) gives 2 and is black again.
            const std::uint8_t v = ((x / cell + y / cell) % 2) ? 255 : 0;
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return frame;
}

Frame coloured(int width, int height, QColor color) {
    Frame frame(width, height);
    // A frame stores blue first, so the parts of the colour go in reverse order: pure red is
    // written as (0, 0, 255, 255). Swapping them would exchange the red and blue luma results
    // tested below.
    frame.mat().setTo(cv::Scalar(color.blue(), color.green(), color.red(), 255));
    return frame;
}

}  // namespace

TEST_F(ContactSheetSettings, ProfilePresetAndFlagFallBackAndReadExactly) {
    EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::thumb);
    EXPECT_TRUE(adultModeEnabled()) << "adult mode is on while nothing is stored";
    EXPECT_EQ(adultModePreset(), AdultModePreset::showcase);

    store().setValue(QString::fromLatin1(selectionProfileKey), QStringLiteral("Adult"));
    // This differs from the accepted humanFirst only in case. Matching is therefore
    // case-sensitive, and an unknown string gives the default instead of an error.
    store().setValue(QString::fromLatin1(adultModePresetKey), QStringLiteral("HUMANFIRST"));
    EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::thumb);
    EXPECT_EQ(adultModePreset(), AdultModePreset::showcase);

    store().setValue(QString::fromLatin1(selectionProfileKey), QStringLiteral("face"));
    store().setValue(QString::fromLatin1(adultModePresetKey), QStringLiteral("strictHuman"));
    store().setValue(QString::fromLatin1(adultModeEnabledKey), false);
    EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::face);
    EXPECT_EQ(adultModePreset(), AdultModePreset::strictHuman);
    EXPECT_FALSE(adultModeEnabled());

    EXPECT_EQ(title(AdultModePreset::humanFirst), QStringLiteral("Human-first"));
    EXPECT_EQ(subtitle(AdultModePreset::strictHuman), QStringLiteral("Reject scenic frames aggressively"));
    // Each listed preset must survive the trip to its stored string and back. Two presets that
    // shared one string would fail here for at least one of them.
    for (AdultModePreset p : allAdultModePresets()) EXPECT_EQ(adultModePresetFromRawValue(rawValue(p)), p);
}

TEST_F(ContactSheetSettings, ScopesAreALayerOverTheStoreThatEndsEvenWhenTheOperationThrows) {
    const QString flag = QString::fromLatin1(adultModeEnabledKey);
    const QString preset = QString::fromLatin1(adultModePresetKey);
    const QString profile = QString::fromLatin1(selectionProfileKey);

    // Nothing stored: the scope's values are read inside it and never written to the store.
    const int seen = withThumbSelectionProfile(ThumbSelectionProfile::adult, [&] {
        return withAdultModeEnabled(false, AdultModePreset::balanced, [&] {
            EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::adult);
            EXPECT_FALSE(adultModeEnabled());
            EXPECT_EQ(adultModePreset(), AdultModePreset::balanced);
            EXPECT_FALSE(store().contains(flag) || store().contains(preset) || store().contains(profile));
            EXPECT_TRUE(SettingsScope::isActive());
            // The value passes out through both wrappers, which shows that each returns the result
            // of its operation.
            return 7;
        });
    });
    EXPECT_EQ(seen, 7);
    EXPECT_FALSE(SettingsScope::isActive());
    EXPECT_FALSE(store().contains(flag));
    EXPECT_FALSE(store().contains(preset));
    EXPECT_FALSE(store().contains(profile));
    // The scope said false, but with nothing stored the default of true applies again as soon as
    // the scope has ended.
    EXPECT_TRUE(adultModeEnabled());

    // A flag stored as the number 0 stays that number; a scope without a preset reads the stored
    // one; a preset stored during the scope does not change what the scope reads and stands after
    // it; an error still ends the scope and reaches the caller.
    store().setValue(flag, 0);
    store().setValue(preset, QStringLiteral("humanFirst"));
    store().setValue(profile, QStringLiteral("face"));
    EXPECT_THROW(withThumbSelectionProfile(ThumbSelectionProfile::thumb, [&] {
                     return withAdultModeEnabled(true, std::nullopt, [&]() -> int {
                         EXPECT_TRUE(adultModeEnabled());
                         EXPECT_EQ(adultModePreset(), AdultModePreset::humanFirst);
                         EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::thumb);
                         // The return type has to be spelled out. The body only throws, so
                         // deduction would give void, while the enclosing lambda must return an
                         // int.
                         return withAdultModeEnabled(true, AdultModePreset::strictHuman, [&]() -> int {
                             store().setValue(preset, QStringLiteral("balanced"));
                             EXPECT_EQ(adultModePreset(), AdultModePreset::strictHuman);
                             throw std::runtime_error("export failed");
                         });
                     });
                 }),
                 std::runtime_error);
    EXPECT_FALSE(SettingsScope::isActive());
    // Checking the type as well as the value catches a scope that saves the flag and puts it back
    // as a bool: it would still read as 0, but the stored type would no longer be Int.
    EXPECT_EQ(store().value(flag).typeId(), QMetaType::Int);
    EXPECT_EQ(store().value(flag).toInt(), 0);
    EXPECT_FALSE(adultModeEnabled());
    EXPECT_EQ(store().string(preset), QStringLiteral("balanced"));
    EXPECT_EQ(adultModePreset(), AdultModePreset::balanced);
    EXPECT_EQ(store().string(profile), QStringLiteral("face"));
    EXPECT_EQ(thumbSelectionProfile(), ThumbSelectionProfile::face);
}

TEST_F(ContactSheetSettings, ScopesOnTwoThreadsNeverOverlapAndAWaitingCancelledTaskStops) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> sawOther{false};
    const auto exportWith = [&](ThumbSelectionProfile p) {
        withThumbSelectionProfile(p, [&] {
            return withAdultModeEnabled(false, std::nullopt, [&] {
                // The counter goes up on entry and down on exit, so a value of 2 would mean that
                // two threads were inside their scopes at once.
                most = std::max(most.load(), ++inside);
                // Twenty rounds of at least 2 ms keep each scope open for 40 ms or more. That
                // gives the four threads, started almost together, time to meet if nothing kept
                // them apart.
                for (int i = 0; i < 20; ++i) {
                    if (thumbSelectionProfile() != p) sawOther = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                --inside;
                return 0;
            });
        });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Even threads use adult and odd ones face, so a thread that picked up another's scope
        // could read a profile that is not its own and set sawOther.
        threads.emplace_back(exportWith, i % 2 ? ThumbSelectionProfile::face : ThumbSelectionProfile::adult);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(sawOther);

    // A task waiting for the gate ends when cancelled.
    std::promise<void> entered;
    // The two promises fix the order of events: entered tells the test that the holder is inside
    // its scope, and leave keeps the holder there until the test lets it go.
    std::promise<void> leave;
    std::thread holder([&] {
        withThumbSelectionProfile(ThumbSelectionProfile::face, [&] {
            entered.set_value();
            leave.get_future().wait();
            return 0;
        });
    });
    // Without this wait the task could reach the gate before the holder and finish normally, and
    // no CancellationError would come.
    entered.get_future().wait();
    auto waiting = Task::run("scope-wait", nullptr, [] {
        withThumbSelectionProfile(ThumbSelectionProfile::adult, [] { return 0; });
    });
    waiting.cancel();
    // The result is read while the holder is still inside, so the task cannot have ended by
    // getting through the gate. If cancelling did not end the wait, this call would block.
    EXPECT_THROW(waiting.result(), CancellationError);
    // This has to come before the join, because the holder's operation returns only once leave is
    // set.
    leave.set_value();
    holder.join();
}

TEST_F(ContactSheetSettings, GridLayoutDefaultsClampsAndCarriesTheLegacyCountOverOnce) {
    EXPECT_EQ(gridLayout(AppMode::thumb), (GridLayout{2, 2, 4}));
    EXPECT_EQ(gridLayout(AppMode::faceFind), (GridLayout{3, 3, 9}));
    // A mode other than thumb and faceFind gets the 3 by 3 default too, not the 2 by 2 of thumb.
    EXPECT_EQ(gridLayout(AppMode::join), (GridLayout{3, 3, 9}));
    EXPECT_FALSE(store().contains(QStringLiteral("kivoVideo.thumb.gridSideCount"))) << "defaults are not written";

    struct Case {
        int legacy;
        int side;
    };
    // The expected sides follow from the count: 2 to 5 is taken as the side itself, a larger count
    // gives its square root rounded to the nearest whole number, and the result is kept within 2
    // to 5. So 12 has root 3.46 and gives 3, 13 has root 3.61 and gives 4, and 100 has root 10 and
    // is cut to 5.
    for (const Case c : {Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{5, 5}, Case{6, 2}, Case{7, 3}, Case{12, 3},
                         Case{13, 4}, Case{16, 4}, Case{20, 4}, Case{21, 5}, Case{100, 5}}) {
        // A stored side key wins over the legacy count. Unless it is removed, each case after the
        // first would read the side that the previous case migrated.
        store().remove(QStringLiteral("kivoVideo.thumb.gridSideCount"));
        store().setValue(QStringLiteral("kivoVideo.thumb.gridFrameCount"), c.legacy);
        EXPECT_EQ(gridLayout(AppMode::thumb), (GridLayout{c.side, c.side, c.side * c.side})) << "legacy " << c.legacy;
        // Reading the layout also writes the side key, which is what makes the migration happen
        // once.
        EXPECT_EQ(store().intValue(QStringLiteral("kivoVideo.thumb.gridSideCount")), c.side);
    }
    // Once migrated, the side key wins over a changed legacy count.
    store().setValue(QStringLiteral("kivoVideo.thumb.gridFrameCount"), 4);
    // The last case, 100, left a side of 5 in the store. Had the legacy count of 4 been read
    // again, the result would be 4 columns.
    EXPECT_EQ(gridLayout(AppMode::thumb).columns, 5);

    // The side key is clamped to 2 to 5 as well, but it is never taken as a frame count: 9 gives 5
    // columns, not 3.
    for (const auto& [side, expected] : {std::pair{1, 2}, std::pair{3, 3}, std::pair{9, 5}}) {
        store().setValue(QStringLiteral("kivoVideo.faceFind.gridSideCount"), side);
        EXPECT_EQ(gridLayout(AppMode::faceFind).columns, expected) << "side " << side;
    }
}

TEST_F(ContactSheetSettings, ExportQualityClampsAndFallsBackPerMode) {
    EXPECT_DOUBLE_EQ(exportQuality(AppMode::thumb), 0.82);
    EXPECT_DOUBLE_EQ(exportQuality(AppMode::faceFind), 0.80);
    EXPECT_DOUBLE_EQ(exportQuality(AppMode::encode), 0.82);
    // A positive value is clamped to 0.35 to 1.0, while zero or a negative value counts as not set
    // and gives the default of the mode. So 0.1 becomes 0.35 in both modes, but 0.0 becomes 0.82
    // for thumb and 0.80 for faceFind.
    for (const auto& [stored, thumb, face] : {std::tuple{0.1, 0.35, 0.35}, std::tuple{5.0, 1.0, 1.0},
                                              std::tuple{-1.0, 0.82, 0.80}, std::tuple{0.0, 0.82, 0.80},
                                              std::tuple{0.6, 0.6, 0.6}}) {
        store().setValue(QStringLiteral("kivoVideo.thumb.exportQuality"), stored);
        store().setValue(QStringLiteral("kivoVideo.faceFind.exportQuality"), stored);
        EXPECT_DOUBLE_EQ(exportQuality(AppMode::thumb), thumb) << stored;
        EXPECT_DOUBLE_EQ(exportQuality(AppMode::faceFind), face) << stored;
    }
}

TEST(ContactSheetCanvas, CanvasFitsIn4KWithoutEnlarging) {
    // One factor, the smallest of 1, 3840 / width and 2160 / height, scales both sides, which
    // keeps the aspect ratio. For 2160 x 3840 it is 2160 / 3840 = 0.5625, giving 1215 x 2160. 1080
    // x 1920 already fits and stays. A size with a zero or negative side has no usable ratio and
    // gives the full 3840 x 2160.
    for (const auto& [in, out] : {std::pair{QSizeF(1920, 1080), QSizeF(1920, 1080)}, std::pair{QSizeF(7680, 4320), QSizeF(3840, 2160)},
                                  std::pair{QSizeF(1080, 1920), QSizeF(1080, 1920)}, std::pair{QSizeF(0, 0), QSizeF(3840, 2160)},
                                  std::pair{QSizeF(2160, 3840), QSizeF(1215, 2160)}, std::pair{QSizeF(-5, 10), QSizeF(3840, 2160)}}) {
        EXPECT_EQ(clampedCanvasSize(in), out) << in.width() << "x" << in.height();
    }
}

TEST(ContactSheetTimes, TimelineTimesSpreadAndStayInside) {
    auto seconds = [](const std::vector<MediaTime>& times) {
        std::vector<double> s;
        for (const MediaTime& t : times) s.push_back(t.seconds());
        return s;
    };
    // The default range runs from 5 % to 95 % of the duration with both ends included: 0.5, 5.0
    // and 9.5 for 10 s.
    EXPECT_EQ(seconds(timelineTimes(10, 3)), (std::vector<double>{0.5, 5.0, 9.5}));
    EXPECT_EQ(seconds(timelineTimes(0.05, 1)), (std::vector<double>{0.05}));
    EXPECT_EQ(seconds(timelineTimes(0.05, 4)), (std::vector<double>{0.1, 0.1, 0.1, 0.1}));
    EXPECT_TRUE(timelineTimes(10, 0).empty());
    // The two fractions are the first and last times themselves, so 100 s gives 3 and 97, with the
    // other 26 times between them.
    const auto dense = seconds(timelineTimes(100, 28, 0.03, 0.97));
    ASSERT_EQ(dense.size(), 28u);
    EXPECT_NEAR(dense.front(), 3, 1e-9);
    EXPECT_NEAR(dense.back(), 97, 1e-9);
}

TEST(ContactSheetMeasures, SyntheticPicturesGiveTheExpectedMeasures) {
    // The detector is shared by the whole process, so the fake has to be taken out again at the
    // end of the test.
    HumanDetector::setSharedForTesting(std::make_shared<NobodyDetector>());
    // Mid grey: luma to 8-bit precision, no edges (a flat picture's outline response is 0),
    // no texture, no centre subject.
    const Frame grey = solid(64, 36, 128);
    // The measures are optionals. This assertion ends the test before an empty one would be
    // dereferenced on the next line.
    ASSERT_TRUE(averageLuma(grey));
    EXPECT_NEAR(*averageLuma(grey), 128 / 255.0, 1e-9);
    EXPECT_DOUBLE_EQ(*averageEdgeStrength(grey), 0.0);
    EXPECT_DOUBLE_EQ(*textureDensity(grey), 0.0);
    EXPECT_DOUBLE_EQ(*centerSubjectness(grey), 0.0);

    // Luma weighs red, green and blue by Rec. 709.
    EXPECT_NEAR(*averageLuma(coloured(8, 8, QColor(255, 0, 0))), 0.2126, 1e-9);
    EXPECT_NEAR(*averageLuma(coloured(8, 8, QColor(0, 0, 255))), 0.0722, 1e-9);

    // A 1x1 picture has no texture (no second row) and no centre subject.
    EXPECT_FALSE(textureDensity(solid(1, 1, 200)));
    EXPECT_DOUBLE_EQ(*centerSubjectness(solid(1, 1, 200)), 0.0);

    // A fine checkerboard: texture high and centre at its cap; its outline mean is still small
    // (the kernel's positive and negative responses cancel out over the picture).
    const Frame board = checkerboard(192, 192, 4);
    EXPECT_GT(*textureDensity(board), 0.9);
    EXPECT_DOUBLE_EQ(*centerSubjectness(board), 1.0);
    EXPECT_LT(*averageEdgeStrength(board), 0.05);

    // No pixels: no measure.
    EXPECT_FALSE(averageLuma(Frame()));
    EXPECT_FALSE(averageEdgeStrength(Frame()));
    EXPECT_FALSE(centerSubjectness(Frame()));
    // Unlike the other measures this one returns a plain value, so a frame without pixels reports
    // that nobody was detected.
    EXPECT_FALSE(humanSignal(Frame()).detected);
    HumanDetector::setSharedForTesting(nullptr);
}

TEST_F(ContactSheetSettings, ScoreFramePenalisesABlackFrameAndWeighsPeopleByAdultMode) {
    HumanDetector::setSharedForTesting(std::make_shared<NobodyDetector>());
    // The flag has to be stored as false: with nothing stored adult mode is on, and the larger
    // penalties would apply.
    store().setValue(QString::fromLatin1(adultModeEnabledKey), false);
    // Black: brightness 0 with the default centre 0.56, dark penalty 1.32; no texture (shortfall
    // 300 x 0.025), no centre (180 x 0.05), no person (520 x 0.09). Target and position are 1.
    const Frame black = solid(64, 64, 0);
    // The sum is 2 - 1.32 - 7.5 - 9 - 46.8 = -62.62. Time 5 of 10 is the middle of the clip, where
    // the position term is at its full 1.
    const double expected = 1 + 1 - 1.32 - 300 * 0.025 - 180 * 0.05 - 520 * 0.09;
    EXPECT_NEAR(scoreFrame(black, 5, 10, std::nullopt), expected, 1e-9);
    EXPECT_NEAR(scoreFrame(black, 5, 10, 5.0), expected, 1e-9) << "a target equal to the time is also 1";
    // Target term falls with distance: 1 - 2 / max(1, 1.8).
    EXPECT_NEAR(scoreFrame(black, 5, 10, 7.0) - expected, -2 / 1.8, 1e-9);

    // Adult mode with the showcase preset: larger shortfalls, texture penalty x1.4 and the
    // no-person penalty of 14.
    store().setValue(QString::fromLatin1(adultModeEnabledKey), true);
    // No preset is stored, so the showcase fallback supplies the weights. The sum is 2 - 1.32 -
    // 61.74 - 83.2 - 255.6 - 14 = -413.86.
    const double adult = 1 + 1 - 1.32 - 1.4 * 980 * 0.045 - 640 * 0.13 - 1420 * 0.18 - 14;
    EXPECT_NEAR(scoreFrame(black, 5, 10, std::nullopt), adult, 1e-9);
    HumanDetector::setSharedForTesting(nullptr);
}

TEST(ContactSheetCollage, FramesFillCellsRowByRowAndTheRestStaysBlack) {
    const std::vector<Frame> three{coloured(320, 180, Qt::red), coloured(320, 180, Qt::green), coloured(320, 180, Qt::blue)};
    const QImage sheet = composeCollage(three, 2, 2, QSizeF(640, 360));
    ASSERT_EQ(sheet.size(), QSize(640, 360));
    // Each cell is 320 x 180 and the samples are taken at the cell centres. The third frame, index
    // 2, wraps to the first column of the second row, and the fourth cell has no frame.
    EXPECT_EQ(QColor(sheet.pixel(160, 90)), QColor(Qt::red));
    EXPECT_EQ(QColor(sheet.pixel(480, 90)), QColor(Qt::green));
    EXPECT_EQ(QColor(sheet.pixel(160, 270)), QColor(Qt::blue));
    EXPECT_EQ(QColor(sheet.pixel(480, 270)), QColor(Qt::black));

    // Cover: a square picture in a wide cell is scaled to the cell's width and spills over the
    // cells above and below it without being clipped (here into the empty second row).
    const QImage spill = composeCollage({coloured(100, 100, Qt::white)}, 2, 2, QSizeF(400, 100));
    // The cells are 200 x 50. The square grows to 200 x 200 around the centre (100, 25), so it
    // covers x 0 to 200 and y -75 to 125: it reaches through the second row but not into the
    // second column.
    EXPECT_EQ(QColor(spill.pixel(100, 25)), QColor(Qt::white));
    EXPECT_EQ(QColor(spill.pixel(100, 75)), QColor(Qt::white)) << "the picture spills into the row below";
    EXPECT_EQ(QColor(spill.pixel(300, 25)), QColor(Qt::black)) << "nothing spills sideways";

    // Contain: the whole picture inside the cell's 3 % inset, a dim backdrop around it.
    const QImage contained = composeCollage({coloured(100, 100, Qt::white)}, 1, 1, QSizeF(200, 100), FitMode::contain);
    EXPECT_EQ(QColor(contained.pixel(100, 50)), QColor(Qt::white));
    // The square can be at most 100 pixels wide here, so it lies within x 50 to 150, and x = 10
    // falls on the backdrop.
    EXPECT_LT(QColor(contained.pixel(10, 50)).red(), 80) << "the backdrop is dimmed";

    // No frames or null frames: a black canvas; a degenerate canvas is 1x1.
    EXPECT_EQ(QColor(composeCollage({Frame()}, 2, 2, QSizeF(64, 64)).pixel(10, 10)), QColor(Qt::black));
    EXPECT_EQ(composeCollage({}, 2, 2, QSizeF(0.5, 0)).size(), QSize(1, 1));
}

TEST(ContactSheetWriter, JpegDecodesAtTheCanvasSizeAndReplacesAnOlderSheet) {
    const QString folder = test::makeTempFolder();
    const QString path = QDir(folder).filePath(QStringLiteral("clip copy.jpg"));
    {
        // The inner block closes the file before the sheet is written. Its content is no JPEG, so
        // the format check below passes only if the file was really replaced.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older sheet");
    }
    // The picture is only 32 x 18, so the size read back can come only from the canvas.
    const QImage sheet = composeCollage({coloured(32, 18, Qt::red)}, 2, 2, QSizeF(1280, 720));
    writeJPEG(sheet, path, 0.82);
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    EXPECT_EQ(reader.size(), QSize(1280, 720));
    // The empty prefix matches every name, so the one entry counted is the sheet itself.
    EXPECT_EQ(test::entriesWithPrefix(folder, QString()).size(), 1) << "no temporary file is left";

    // An empty image cannot be encoded: exportFailed, and the sheet already there stays.
    EXPECT_THROW(writeJPEG(QImage(), path), VideoProcessingError);
    // A new reader opens the path again, so this looks at the file as it is after the failed
    // write.
    EXPECT_EQ(QImageReader(path).size(), QSize(1280, 720));
}
