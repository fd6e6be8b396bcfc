// test-label: media
// The real window with the real exporters: a folder dropped on the shell in the Thumb mode gets a
// thumb sheet, and with the Face choice a face sheet, beside each of its videos; a file that is
// not a video ends the batch with "Done with errors" and gets no sheet.
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Vision/FaceDetector.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"
#include "support/VisionFixtures.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// A 2 s clip of the portrait photograph (one clear frontal face).
bool writePortraitClip(const QString& target) {
    const auto result = ChildProcess::run(
        ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-loop"), QStringLiteral("1"),
                       QStringLiteral("-i"), portraitPhotoPath(), QStringLiteral("-t"), QStringLiteral("2"),
                       QStringLiteral("-r"), QStringLiteral("25"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), target});
    return result.status.success();
}

// Every cell of a side x side sheet shows a face.
void expectFaceInEveryCell(const QString& sheet, int side) {
    const QImage image(sheet);
    ASSERT_FALSE(image.isNull());
    const auto detector = FaceDetector::shared();
    const int w = image.width() / side;
    const int h = image.height() / side;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            const QImage cell = image.copy(column * w, row * h, w, h);
            const FaceDetection found = detector->detect(Frame::fromImage(cell));
            EXPECT_FALSE(found.faces.empty()) << "no face in cell " << row << "," << column;
        }
    }
}

}  // namespace

TEST(ContactSheetEndToEnd, AFolderDroppedInTheThumbModeGetsThumbThenFaceSheetsAndTheBrokenFileNone) {
    const QString folder = makeTempFolder(QStringLiteral("sheets-e2e"));
    const QString portrait = QDir(folder).filePath(QStringLiteral("portrait.mp4"));
    const QString scene = QDir(folder).filePath(QStringLiteral("scene.mp4"));
    const QString broken = QDir(folder).filePath(QStringLiteral("broken.mp4"));
    ASSERT_TRUE(writePortraitClip(portrait));
    ASSERT_EQ(copyInto(folder, QStringLiteral("scene.mp4"), fixture(Fixture::landscape25)), scene);
    ASSERT_EQ(copyInto(folder, QStringLiteral("broken.mp4"), fixture(Fixture::notAVideo)), broken);
    UserDefaults::standard().setValue(QStringLiteral("kivoVideo.faceFind.gridSideCount"), 2);
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.thumb.gridSideCount"));

    ModeWindowFixture w("thumb");
    // The screen reads the window's settings store, the exporters the application's (one store
    // in the app).
    w.defaults.setValue(QStringLiteral("kivoVideo.faceFind.gridSideCount"), 2);
    auto* view = w.stageView<ThumbModeView>();
    ASSERT_TRUE(view);
    ContactSheetController& c = *view->controller();
    const QString portraitSheet = QDir(folder).filePath(QStringLiteral("portrait copy.jpg"));
    const QString sceneSheet = QDir(folder).filePath(QStringLiteral("scene copy.jpg"));

    // Thumb: a 2 x 2 sheet of each video, none for the broken file.
    ASSERT_TRUE(w.dropAndWait({folder}, [&] { return !w.exports.isEmpty() && !c.isBusy(); }));
    EXPECT_EQ(view->dropCard()->state().detail, QStringLiteral("Scanned 3 video(s)"));
    EXPECT_EQ(c.statusText(), QStringLiteral("Done with errors"));
    EXPECT_EQ(c.failedURL(), broken);
    EXPECT_FALSE(view->footer()->errorLabel()->isHidden());
    EXPECT_EQ(QImage(sceneSheet).size(), QSize(640, 360));
    EXPECT_EQ(QImage(portraitSheet).size(), QSize(512, 600));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("broken copy.jpg"))));
    EXPECT_EQ(w.exports, QStringList{sceneSheet});
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5) << "no work files left behind";

    // Face, picked on the screen: the face-find exporter writes the sheets again.
    QFile::remove(portraitSheet);
    QFile::remove(sceneSheet);
    view->choicePills()[1]->click();
    view->refreshNow();
    EXPECT_EQ(view->dropCard()->state().chips, (QStringList{"Face", "2x2", "Batch"}));
    ASSERT_TRUE(w.dropAndWait({folder}, [&] { return w.exports.size() == 2 && !c.isBusy(); }));
    EXPECT_EQ(c.statusText(), QStringLiteral("Done with errors"));
    EXPECT_TRUE(QFileInfo::exists(sceneSheet));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("broken copy.jpg"))));
    expectFaceInEveryCell(portraitSheet, 2);

    // The contact-sheet settings are as they were.
    for (const char* key : {"kivoVideo.thumb.selectionProfile", "kivoVideo.profile.adultModeEnabled"}) {
        EXPECT_FALSE(UserDefaults::standard().contains(QString::fromLatin1(key))) << key;
    }
    UserDefaults::standard().remove(QStringLiteral("kivoVideo.faceFind.gridSideCount"));
}
