// test-label: ui
#include "Models/KivoVideoNotifications.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/Modes/FaceFind/FaceFindModeView.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

// Checks the thumb and face-find views against a fake sheet engine and a settings file in a
// temporary folder. A click on a pill is stored in the settings, and the view's texts and chips
// follow from there; dropped files go through the view's controller to the engine, whose results
// the test supplies. After a click or a change in the run, refreshNow() has to come before the
// widgets are read. In each test the store is declared before the view, so it outlives it.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using SheetFake = FakeModeEngine<ContactSheetController::Sheet>;

// Keeps the settings apart from the application's standard store, so a test starts from the views'
// defaults and leaves the user's choices alone.
struct Store {
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
};

// A drag of local files and folders entering the view and dropped, as a file manager makes it.
void dropOn(QWidget& view, const QStringList& paths) {
    // The events hold only a pointer to this data. sendEvent() returns after the event is handled,
    // so a local object lives long enough for both.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    // The enter event goes first, as in a real drag, where a widget gets the drop only after it
    // has accepted the enter.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &drop);
}

}  // namespace

TEST(ContactSheetViews, TheThumbViewShowsTheChoiceThePresetsAndFollowsGridEdits) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    Store store;
    AppChromeState chrome;
    SheetFake fake;
    ThumbModeView view(chrome, store.defaults, fake.engine());
    // Reads the card's state anew at each call, so a check after refreshNow() does not see an old
    // copy.
    const auto card = [&] { return view.dropCard()->state(); };
    EXPECT_EQ(card().icon, QStringLiteral("square.grid.2x2"));
    EXPECT_EQ(card().title, QStringLiteral("Drop videos"));
    EXPECT_EQ(card().subtitle, QStringLiteral("Best frames, spaced across the video"));
    // Nothing is stored yet, so 2x2 is the default grid for Thumb; the Face choice below starts
    // from 3x3.
    EXPECT_EQ(card().chips, (QStringList{"Thumb", "2x2", "Batch"}));
    EXPECT_FALSE(card().detail);
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Drop videos to build thumbs"));
    EXPECT_EQ(view.footer()->statusView()->state().total, 0);
    ASSERT_EQ(view.choicePills().size(), 3u);
    EXPECT_TRUE(view.choicePills()[0]->isSelected());
    EXPECT_EQ(view.choiceTitle()->text(), QStringLiteral("Thumb"));
    EXPECT_EQ(view.choiceDetail()->text(), QStringLiteral("Grided by best frames"));
    EXPECT_TRUE(view.presetSection()->isHidden());

    view.choicePills()[1]->click();
    view.refreshNow();
    // The choice must reach the store and not just the pill, since this is what keeps it beyond
    // this view.
    EXPECT_EQ(store.defaults.string(QStringLiteral("kivoVideo.thumb.modeChoice")), QStringLiteral("face"));
    EXPECT_EQ(card().chips, (QStringList{"Face", "3x3", "Batch"}));
    EXPECT_EQ(view.choiceSubtitle()->text(), QStringLiteral("Prefer clear faces and human subjects"));

    view.choicePills()[2]->click();
    view.refreshNow();
    // The presets belong to the third choice alone; the section was hidden under the first one
    // above.
    EXPECT_FALSE(view.presetSection()->isHidden());
    ASSERT_EQ(view.presetPills().size(), 4u);
    // With no preset stored, the last pill is the default, so the click on the first one below is
    // a real change.
    EXPECT_TRUE(view.presetPills()[3]->isSelected());
    EXPECT_EQ(view.choiceDetail()->text(), QStringLiteral("Preset: Showcase"));
    EXPECT_EQ(view.presetSubtitle()->text(), QStringLiteral("Best-looking human-first adult frames"));
    view.presetPills()[0]->click();
    view.refreshNow();
    EXPECT_EQ(store.defaults.string(QStringLiteral("kivoVideo.profile.adultModePreset")), QStringLiteral("balanced"));
    EXPECT_TRUE(view.presetPills()[0]->isSelected());
    EXPECT_EQ(view.presetTitle()->text(), QStringLiteral("Balanced"));
    EXPECT_EQ(view.choiceDetail()->text(), QStringLiteral("Preset: Balanced"));

    // The inspector writes the grid: the chip follows at once, as the sheet will be (2...5).
    store.defaults.setValue(QStringLiteral("kivoVideo.thumb.gridSideCount"), 7);
    // No refreshNow() here: the view has to notice the store's change by itself. The stored 7 lies
    // above the range and shows as 5x5, while the 3 written next lies inside it and shows
    // unchanged.
    EXPECT_TRUE(processEventsUntil([&] { return card().chips == QStringList{"Adult", "5x5", "Batch"}; }));
    store.defaults.setValue(QStringLiteral("kivoVideo.thumb.gridSideCount"), 3);
    EXPECT_TRUE(processEventsUntil([&] { return card().chips[1] == QStringLiteral("3x3"); }));
}

TEST(ContactSheetViews, AFolderDroppedOnTheThumbViewRunsItsVideosAsOneBatch) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    Store store;
    AppChromeState chrome;
    SheetFake fake;
    ThumbModeView view(chrome, store.defaults, fake.engine());
    const QString folder = makeTempFolder(QStringLiteral("dropped"));
    // The names test the order and the filter: plain text order would put "clip 10" before "clip
    // 2", but the batch must run 2 before 10, and notes.txt must be left out.
    QStringList names{QStringLiteral("clip 10.mp4"), QStringLiteral("clip 2.mov"), QStringLiteral("notes.txt")};
    for (const QString& name : names) {
        QFile f(QDir(folder).filePath(name));
        // Opening for writing creates an empty file, which is enough because the scan does not
        // need real video content here.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    dropOn(view, {folder});
    const QString first = QDir(folder).filePath(QStringLiteral("clip 2.mov"));
    const QString second = QDir(folder).filePath(QStringLiteral("clip 10.mp4"));
    // The folder is scanned off the GUI thread; its videos arrive on a later turn.
    ASSERT_TRUE(processEventsUntil([&] { return view.controller()->isBusy(); }));
    view.refreshNow();
    // Two of the three files are left, sorted by the number in their names.
    EXPECT_EQ(view.controller()->batchURLs(), (QStringList{first, second}));
    EXPECT_EQ(view.dropCard()->state().detail, QStringLiteral("Scanned 2 video(s)"));
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Building 1/2"));
    EXPECT_EQ(view.footer()->statusView()->state().currentFile, QStringLiteral("clip 2.mov"));
    // The drop also makes the folder the last working directory.
    EXPECT_EQ(chrome.lastWorkingDirectory(), QDir(folder).absolutePath());
    // The first file fails and the second succeeds, so the batch must carry on past a failure, end
    // with "Done with errors" and still name the failed file.
    fake.fail(first);
    fake.succeed(second);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    view.refreshNow();
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Done with errors"));
    EXPECT_FALSE(view.footer()->errorLabel()->isHidden());
    EXPECT_EQ(view.controller()->failedURL(), first);
}

TEST(ContactSheetViews, TheFaceFindViewHasItsFixedTextsAndChips) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    Store store;
    // A 5 is stored on purpose: the chips below must still say 3x3, as this view's grid is fixed
    // and ignores the setting.
    store.defaults.setValue(QStringLiteral("kivoVideo.faceFind.gridSideCount"), 5);
    AppChromeState chrome;
    SheetFake fake;
    FaceFindModeView view(chrome, store.defaults, fake.engine());
    EXPECT_EQ(view.dropCard()->state().icon, QStringLiteral("person.3.sequence"));
    EXPECT_EQ(view.dropCard()->state().subtitle, QStringLiteral("Auto 3x3 face-sheet export."));
    EXPECT_EQ(view.dropCard()->state().chips, (QStringList{"Face", "3x3", "Batch"}));
    EXPECT_EQ(view.dropCard()->state().accent, KivoV2::accent(AppMode::faceFind));
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Drop videos to find faces"));
    QStringList texts;
    // findChildren() searches all levels below the footer, so the texts are found wherever the
    // labels sit in the layout.
    for (const QLabel* label : view.footer()->findChildren<QLabel*>()) texts << label->text();
    for (const char* fixed : {"Face Find", "Active preset: 3x3 face-sheet", "Face-first"}) {
        EXPECT_TRUE(texts.contains(QString::fromLatin1(fixed))) << fixed;
    }
    // Given straight to the controller, with no folder scan, so the path need not exist.
    view.controller()->acceptDroppedURLs({QStringLiteral("/v/a.mp4")});
    view.refreshNow();
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Finding 1/1"));
    fake.succeed(QStringLiteral("/v/a.mp4"));
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    view.refreshNow();
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Saved face sheets"));
}
