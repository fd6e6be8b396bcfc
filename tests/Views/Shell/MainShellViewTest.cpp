// test-label: ui
// The shell around the modes: stored modes, the stage slots, drops anywhere on the window,
// export completion, the settings sheet, the menus and the quit check.

#include "Views/Shell/DesktopServices.h"
#include "Views/Shell/GlobalFileDrop.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "Views/Shell/ModeDockView.h"
#include "Views/Shell/SettingsPanelView.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/SidebarModuleButton.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/Modes/Shared/BatchModeView.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Shell/ModeStage.h"

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/NotificationCenter.h"

#include "support/FakeDesktopServices.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Drives the shell and the main window with synthetic clicks, keys, drops and notifications, then
// reads back the mode, the focus, the stored settings and the calls noted by FakeDesktopServices.
// ShellFixture owns the models and settings that the shell refers to, so a shell made in a test
// has to go before the fixture does. Dropped files are scanned apart from the drop handler and
// posted later: tests wait for them with processEventsUntil, and call deliverEveryScan before
// claiming that nothing was posted. The quit tests hold join jobs open on another thread, then
// release or cancel them while the window's close waits.
struct ShellFixture : testing::Test {
    // googletest builds a new fixture for each test, so each begins with an empty settings file in
    // a temporary folder and sees first-launch values.
    ShellFixture() : defaults(test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")) {}

    // Each call builds a new shell on the same settings and models, so a second shell in one test
    // finds what the first one stored, as after a restart. The shell is sized but not shown; tests
    // that need focus or visibility show it themselves.
    std::unique_ptr<MainShellView> makeShell() {
        auto shell = std::make_unique<MainShellView>(joinModel, chrome, moduleStates, defaults, services);
        shell->resize(1460, 900);
        return shell;
    }

    std::vector<QStringList> recordDrops() {
        return {};
    }

    // Declared first, so the variable is set before any other member is built. With reduced motion
    // the inspector disappears at once and widths can be measured without waiting for an
    // animation.
    test::ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    UserDefaults defaults;
    VideoLibraryViewModel joinModel{[](const JoinRequest& r, const RunEvents&) { return r.outputURL; }};
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    test::FakeDesktopServices services;
};

// Takes the first QLabel found under the header as its title, so a label added ahead of the title
// would change what this returns. An empty string means that there is no label.
QString headerTitle(MainShellView& shell) {
    const auto labels = shell.header()->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.front()->text();
}

// Every drop scan started so far has ended and what it queued has run: whatever a drop was
// going to post has been posted by now.
void deliverEveryScan() {
    // The order matters: a scan queues its result when it ends, so running the queued events first
    // could miss a result that is still being worked out.
    GlobalFileDrop::waitForScans();
    test::processPostedEvents();
}

// Collects every selected tile instead of stopping at the first, so a test can tell no selection,
// one, and two at once apart.
std::vector<AppMode> selectedTiles(MainShellView& shell) {
    std::vector<AppMode> selected;
    for (AppMode mode : ModeDock::dockOrder()) {
        if (shell.dock()->button(mode)->isSelectedTile()) selected.push_back(mode);
    }
    return selected;
}

}  // namespace

// Three shells are built one after the other on the same settings. Each block closes its shell
// before the next stored value is written, so the value is read by a new shell at its start.
TEST_F(ShellFixture, StoredModesPickTheirViewAndUnknownTextsShowJoin) {
    {
        auto shell = makeShell();
        EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("join")) << "first launch";
        EXPECT_EQ(selectedTiles(*shell), std::vector<AppMode>{AppMode::join});
    }
    defaults.setValue(MainShellView::selectedModeKey, QStringLiteral("faceFind"));
    {
        auto shell = makeShell();
        EXPECT_EQ(headerTitle(*shell), QStringLiteral("Face Find"));
        // Face Find has no stage slot of its own; it uses the one for Thumb.
        EXPECT_EQ(shell->stageSlotIndex(), stageSlot(QStringLiteral("thumb")));
        // The dock has no tile for Face Find, so nothing is marked although the mode is valid.
        EXPECT_TRUE(selectedTiles(*shell).empty());
        // Kept to compare addresses: the same widget after the switch shows that the view was
        // neither rebuilt nor replaced.
        QWidget* faceFindView = shell->stageView();
        shell->setSelectedModeRaw(QStringLiteral("thumb"));
        EXPECT_EQ(shell->stageView(), faceFindView) << "thumb and faceFind share one view";
        shell->setSelectedModeRaw(QStringLiteral("watermarkFull"));
        QWidget* full = shell->stageView();
        shell->setSelectedModeRaw(QStringLiteral("watermarkHidden"));
        EXPECT_NE(shell->stageView(), full);
        // The choice is stored as soon as it is made, not when the shell closes.
        EXPECT_EQ(defaults.string(MainShellView::selectedModeKey), QStringLiteral("watermarkHidden"));
    }
    defaults.setValue(MainShellView::selectedModeKey, QStringLiteral("noSuchMode"));
    {
        auto shell = makeShell();
        EXPECT_EQ(headerTitle(*shell), QStringLiteral("Join"));
        EXPECT_EQ(shell->currentMode(), AppMode::join);
        // An unknown text shows the Join view but leaves the Join tile unmarked. That differs from
        // a first launch, where Join is the selected mode and its tile is marked.
        EXPECT_TRUE(selectedTiles(*shell).empty());
        QTest::mouseClick(shell->dock()->button(AppMode::cut), Qt::LeftButton);
        EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("cut"));
        EXPECT_EQ(selectedTiles(*shell), std::vector<AppMode>{AppMode::cut});
    }
}

TEST_F(ShellFixture, InspectorFollowsWidthAndVisibility) {
    auto shell = makeShell();
    shell->show();
    // 1180 is the first width at which the inspector gets a column beside the stage; at 1179 it
    // still floats above it.
    const std::pair<int, bool> widths[] = {{1179, true}, {1180, false}, {1460, false}};
    for (const auto& [width, overlay] : widths) {
        shell->resize(width, 800);
        // The resize has to pass through the event loop before the layout and the overlay can be
        // read.
        QApplication::processEvents();
        EXPECT_EQ(shell->isOverlayShown(), overlay) << width;
        EXPECT_TRUE(shell->inspectorColumn()->isVisible()) << width;
    }
    shell->resize(1300, 800);
    QApplication::processEvents();
    EXPECT_EQ(shell->inspectorColumn()->width(), 292);
    // Measured at 1300, where the inspector takes a column of its own, so hiding it must give that
    // room to the stage.
    const int stageWithInspector = shell->stageView()->width();
    chrome.setInspectorVisible(false);
    QApplication::processEvents();
    EXPECT_FALSE(shell->inspectorColumn()->isVisible()) << "gone at once under reduced motion";
    EXPECT_GT(shell->stageView()->width(), stageWithInspector);

    chrome.setInspectorVisible(true);
    // 1000 is below the limit of 1180, so the inspector floats over the dimming.
    shell->resize(1000, 700);
    QApplication::processEvents();
    ASSERT_TRUE(shell->isOverlayShown());
    // A press on the dimming hides the floating inspector; a press on the panel does not.
    QTest::mouseClick(shell->inspectorColumn(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(chrome.isInspectorVisible());
    // mouseClick sends the event straight to the widget it is given, without looking at what lies
    // on top. childAt finds the topmost widget at that point, the one a real press would reach.
    QTest::mouseClick(shell.get()->childAt(QPoint(300, 400)), Qt::LeftButton);
    EXPECT_FALSE(chrome.isInspectorVisible());
}

TEST_F(ShellFixture, DropsPostTheirLocalVideosInOrderAfterReturning) {
    const QString dir = test::makeTempFolder(QStringLiteral("drops"));
    test::writeFile(dir + QStringLiteral("/a.mp4"));
    test::writeFile(dir + QStringLiteral("/b.mov"));
    QDir(dir).mkdir(QStringLiteral("folder"));
    test::writeFile(dir + QStringLiteral("/folder/c.mkv"));
    // Of the three files in the folder only c.mkv may come through: this one is hidden and the
    // next is not a video.
    test::writeFile(dir + QStringLiteral("/folder/.hidden.mp4"));
    test::writeFile(dir + QStringLiteral("/folder/notes.txt"));

    std::vector<QStringList> posted;
    // The callback writes to the list above. The token is declared after that list, so it goes out
    // of scope first.
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoGlobalFileDrop(), [&](const Notification& n) {
            posted.push_back(*KivoVideoNotifications::droppedURLs(n.userInfo));
        });

    // The web address in the middle is left out, and the two local files keep their order.
    const QList<QUrl> mixed{QUrl::fromLocalFile(dir + QStringLiteral("/a.mp4")), QUrl(QStringLiteral("https://x.org/v.mp4")),
                            QUrl::fromLocalFile(dir + QStringLiteral("/b.mov"))};
    EXPECT_TRUE(GlobalFileDrop::handle(mixed));
    EXPECT_TRUE(posted.empty()) << "posted after the handler returns";
    // The post comes from the event loop, which has not run since handle returned; that is why the
    // list was still empty on the line before.
    ASSERT_TRUE(test::processEventsUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted[0], (QStringList{dir + QStringLiteral("/a.mp4"), dir + QStringLiteral("/b.mov")}));

    // Through the window's drop handler: a folder expands to its videos.
    auto shell = makeShell();
    shell->show();
    QMimeData folderDrop;
    folderDrop.setUrls({QUrl::fromLocalFile(dir + QStringLiteral("/folder"))});
    EXPECT_TRUE(shell->acceptDrops());
    EXPECT_TRUE(shell->handleGlobalDrop(&folderDrop));
    ASSERT_TRUE(test::processEventsUntil([&] { return posted.size() == 2; }));
    EXPECT_EQ(posted[1], QStringList{dir + QStringLiteral("/folder/c.mkv")});

    // A drop whose scan ends after another mode took the stage goes nowhere: the files were
    // dropped on Join, not on the mode that shows now. Thumb and Face Find share their view.
    shell->setSelectedModeRaw(QStringLiteral("thumb"));
    EXPECT_TRUE(shell->handleGlobalDrop(&folderDrop));
    // No events run between the drop and this switch, so the mode has certainly changed by the
    // time the scan's result is handled.
    shell->setSelectedModeRaw(QStringLiteral("faceFind"));
    ASSERT_TRUE(test::processEventsUntil([&] { return posted.size() == 3; })) << "same view, still delivered";
    EXPECT_TRUE(shell->handleGlobalDrop(&folderDrop));
    shell->setSelectedModeRaw(QStringLiteral("optimize"));
    // Waiting for the scan to end gives the check below its meaning; without it the count could be
    // 3 simply because nothing had arrived yet.
    deliverEveryScan();
    EXPECT_EQ(posted.size(), 3u) << "delivered to the mode that took the stage during the scan";
    // Takes away the drop delivered to the shared view, so the counts below start again from two.
    posted.pop_back();

    // Text alone is refused; only non-videos are accepted but post nothing.
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    EXPECT_FALSE(shell->handleGlobalDrop(&text));
    // Without any local file the drop is refused outright. A local file that is not a video is
    // accepted first, and only the scan finds that there is nothing to post.
    EXPECT_FALSE(GlobalFileDrop::handle({QUrl(QStringLiteral("https://x.org/v.mp4"))}));
    EXPECT_TRUE(GlobalFileDrop::handle({QUrl::fromLocalFile(dir + QStringLiteral("/folder/notes.txt"))}));
    deliverEveryScan();
    EXPECT_EQ(posted.size(), 2u);

    // The Open panel posts the chosen files as they are, through the same route (a later turn).
    services.pickerAnswer = {dir + QStringLiteral("/b.mov"), dir + QStringLiteral("/a.mp4")};
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoOpenFiles());
    ASSERT_TRUE(test::processEventsUntil([&] { return posted.size() == 3u; }));
    // The files come back as b.mov, a.mp4, the order in which the panel gave them, so they are not
    // sorted on the way.
    EXPECT_EQ(posted[2], services.pickerAnswer);
    // An empty answer stands for a cancelled panel.
    services.pickerAnswer.clear();
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoOpenFiles());
    // Read with no waiting: the panel is shown during the post itself, and only the chosen files
    // travel later.
    EXPECT_EQ(services.calls.count(QStringLiteral("picker")), 2) << "the panel was shown again";
    deliverEveryScan();
    EXPECT_EQ(posted.size(), 3u) << "a cancelled panel posts nothing";
}

// Sends the enter, move and drop events of one drag by hand. Each event carries an action of its
// own, so the shell has to set copy on all three; what is left on the drop event is reported to
// the source, which may delete its files after a move.
TEST_F(ShellFixture, DropsAreTakenAsACopyNeverAsAMove) {
    const QString dir = test::makeTempFolder(QStringLiteral("copydrop"));
    test::writeFile(dir + QStringLiteral("/a.mp4"));
    std::vector<QStringList> posted;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoGlobalFileDrop(), [&](const Notification& n) {
            posted.push_back(*KivoVideoNotifications::droppedURLs(n.userInfo));
        });
    auto shell = makeShell();
    shell->show();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(dir + QStringLiteral("/a.mp4"))});
    const QPoint at(700, 400);

    // Shift makes a file manager offer a move; the window takes a copy all the same.
    const Qt::DropActions copyOrMove = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, copyOrMove, &files, Qt::LeftButton, Qt::ShiftModifier);
    // Checks the starting point: Qt proposes a move for Shift. If it proposed a copy, the checks
    // below would pass without the shell doing anything.
    ASSERT_EQ(enter.proposedAction(), Qt::MoveAction);
    QApplication::sendEvent(shell.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragMoveEvent move(at, copyOrMove, &files, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(shell.get(), &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, copyOrMove, &files, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(shell.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    ASSERT_TRUE(test::processEventsUntil([&] { return posted.size() == 1; }));

    // A source that only moves is refused: nothing is taken, so nothing can be lost.
    QDragEnterEvent moveOnly(at, Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(shell.get(), &moveOnly);
    EXPECT_FALSE(moveOnly.isAccepted());
    QDropEvent moveDrop(at, Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    // The drop is sent although the enter was refused, so the drop handler has to refuse it by
    // itself.
    QApplication::sendEvent(shell.get(), &moveDrop);
    EXPECT_FALSE(moveDrop.isAccepted());
    // Lets any scan finish first, so a count of 1 means that the two refused events posted
    // nothing.
    deliverEveryScan();
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(ShellFixture, TheSettingsSheetKeepsTheFocusBlocksTheWindowAndClosesOnEscape) {
    MainWindow window(joinModel, chrome, moduleStates, defaults, services);
    window.resize(1460, 900);
    window.show();
    window.activateWindow();
    // Focus and window shortcuts work only in the active window, so the test stops here if the
    // window does not become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    MainShellView* shell = window.shell();
    window.shell()->setFocus();

    // Without the sheet a window shortcut works (the check below means something).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("optimize"));

    chrome.setShowingSettings(true);
    // The sheet is created during setShowingSettings, so it can be fetched without running the
    // event loop.
    SettingsPanelView* sheet = shell->settingsPanel();
    ASSERT_NE(sheet, nullptr);
    // No focus at all counts as outside the sheet; the sheet itself counts as inside, as do its
    // descendants.
    auto inSheet = [&](QWidget* w) { return w && (w == sheet || sheet->isAncestorOf(w)); };
    EXPECT_TRUE(inSheet(QApplication::focusWidget())) << "takes the focus when it opens";
    EXPECT_FALSE(window.menuBar()->isEnabled());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_1, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    // Ctrl+1 belongs to Join, so a shortcut that got through would have moved the mode away from
    // optimize.
    EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("optimize")) << "no shortcut reaches the window";
    EXPECT_TRUE(chrome.isInspectorVisible());

    // Tab goes round the sheet's own controls, through the fields.
    bool reachedField = false;
    // The focus is checked after every press, so a single step out of the sheet fails with the
    // number of that press, even if the next one would lead back in.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(inSheet(QApplication::focusWidget())) << "tab " << i;
        // Remembers whether a text field was met on the way; staying inside the sheet would also
        // hold if Tab skipped the fields.
        reachedField = reachedField || qobject_cast<QLineEdit*>(QApplication::focusWidget());
    }
    EXPECT_TRUE(reachedField);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(inSheet(QApplication::focusWidget()));

    // Focus moved behind the sheet comes back; the dock lies under the sheet.
    SidebarModuleButton* cut = shell->dock()->button(AppMode::cut);
    cut->setFocus();
    EXPECT_TRUE(inSheet(QApplication::focusWidget()));
    const QPoint onCut = cut->mapTo(shell, cut->rect().center());
    // The widget on top at the middle of the Cut tile has to belong to the sheet. The click below
    // goes to that widget, since a click sent to the tile directly would pass by whatever covers
    // it.
    EXPECT_TRUE(inSheet(shell->childAt(onCut)));
    QTest::mouseClick(shell->childAt(onCut), Qt::LeftButton);
    EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("optimize"));

    // Typing still goes into the fields; Escape closes the sheet and the focus comes back.
    QLineEdit* join = sheet->suffixField(QStringLiteral("kivoVideo.join.exportSuffix"));
    join->setFocus();
    QTest::keyClicks(join, QStringLiteral("team"));
    // Typing stores the value at once, with no step to confirm it.
    EXPECT_EQ(defaults.string(QStringLiteral("kivoVideo.join.exportSuffix")), QStringLiteral("team"));
    QTest::keyClick(join, Qt::Key_Escape);
    EXPECT_FALSE(chrome.isShowingSettings());
    EXPECT_EQ(shell->settingsPanel(), nullptr);
    EXPECT_TRUE(window.menuBar()->isEnabled());
    // The field that had the focus went away with the sheet, so there may be no focus widget; the
    // shell then takes the key.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : shell, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(shell->selectedModeRaw(), QStringLiteral("cut")) << "shortcuts work again";
}

TEST_F(ShellFixture, ExportsAreRecordedThenSoundThenReveal) {
    auto shell = makeShell();
    shell->openWorkingFolder();
    // With nothing exported and no working folder set, the home folder is opened.
    EXPECT_EQ(services.calls, QStringList{QStringLiteral("open ") + QDir::homePath()});

    // An empty optional means that the key is absent from the settings, and an absent key counts
    // as on. The first case therefore expects both the sound and the reveal.
    struct Case {
        std::optional<bool> sound, reveal;
        QStringList expected;
    };
    const QString out = QStringLiteral("/videos/out/film.mp4");
    const Case cases[] = {
        {std::nullopt, std::nullopt, {QStringLiteral("sound"), QStringLiteral("reveal ") + out}},
        {false, std::nullopt, {QStringLiteral("reveal ") + out}},
        {std::nullopt, false, {QStringLiteral("sound")}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        for (const auto& [key, value] : {std::pair{QStringLiteral("kivoVideo.general.completionSoundEnabled"), c.sound},
                                         std::pair{QStringLiteral("kivoVideo.general.revealInFinderEnabled"), c.reveal}}) {
            if (value) {
                defaults.setValue(key, *value);
            } else {
                // The settings carry over from case to case, so an absent key has to be removed.
                // The third case would otherwise inherit the sound setting false from the second.
                defaults.remove(key);
            }
        }
        services.calls.clear();
        // Cleared so that the value checked below can only come from this round's notification, as
        // all rounds use the same path.
        chrome.setLastExportedURL(std::nullopt);
        NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport(), out);
        // The whole list is compared, which fixes the order as well: the sound comes before the
        // reveal.
        EXPECT_EQ(services.calls, c.expected);
        EXPECT_EQ(chrome.lastExportedURL(), out);
        // The working folder becomes the folder that holds the exported file.
        EXPECT_EQ(chrome.lastWorkingDirectory(), QStringLiteral("/videos/out"));
    }
    services.calls.clear();
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport(), 42);
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport());
    // A number in place of a path, or nothing at all, leads to neither a sound nor a reveal.
    EXPECT_TRUE(services.calls.isEmpty());

    // The folder of the last export wins over the working folder.
    chrome.setLastWorkingDirectory(QStringLiteral("/elsewhere"));
    shell->openWorkingFolder();
    // The last export is still film.mp4 from the loop, so its folder is revealed and "/elsewhere"
    // is not opened.
    EXPECT_EQ(services.calls, QStringList{QStringLiteral("reveal /videos/out")});
}

TEST_F(ShellFixture, SettingsSheetOpensOnSuffixesAndWritesKeysAsTyped) {
    auto shell = makeShell();
    shell->show();
    chrome.setShowingSettings(true);
    SettingsPanelView* sheet = shell->settingsPanel();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->selectedSection(), SettingsPanelView::Section::suffixes);
    QStringList titles;
    // The rows come from the panel's own table, so a row added there is checked here too; the list
    // of titles below then needs the new title.
    for (const auto& row : SettingsPanelView::suffixRows()) {
        titles << row.title;
        ASSERT_NE(sheet->suffixField(row.key), nullptr);
        EXPECT_TRUE(sheet->suffixField(row.key)->text().isEmpty());
        EXPECT_EQ(sheet->suffixField(row.key)->placeholderText(), row.placeholder);
    }
    EXPECT_EQ(titles, (QStringList{"Join", "Cut", "Thumb", "Encode", "Optimize", "Watermark", "Hidden WM"}));

    const QString cutKey = QStringLiteral("kivoVideo.cut.exportSuffix");
    QTest::keyClicks(sheet->suffixField(cutKey), QStringLiteral("final"));
    EXPECT_EQ(defaults.string(cutKey), QStringLiteral("final"));
    QTest::mouseClick(static_cast<QAbstractButton*>(sheet->resetButton(cutKey)), Qt::LeftButton);
    // Reset stores an empty text and does not remove the key, so the key is still present
    // afterwards.
    EXPECT_TRUE(defaults.contains(cutKey));
    EXPECT_EQ(defaults.string(cutKey), QString());

    sheet->selectSection(SettingsPanelView::Section::completion);
    QCheckBox* sound = sheet->toggle(QStringLiteral("kivoVideo.general.completionSoundEnabled"));
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->isChecked()) << "absent means on";
    EXPECT_TRUE(sheet->toggle(SettingsPanelView::adultModeKey)->isChecked());
    sound->click();
    // The fallback passed here is true, so a false result must have been stored by the click.
    EXPECT_FALSE(defaults.boolValue(QStringLiteral("kivoVideo.general.completionSoundEnabled"), true));

    QTest::mouseClick(static_cast<QAbstractButton*>(sheet->closeButton()), Qt::LeftButton);
    EXPECT_FALSE(chrome.isShowingSettings());
    EXPECT_EQ(shell->settingsPanel(), nullptr);
    chrome.setShowingSettings(true);
    // The sheet was closed on the completion section. The new one starts on suffixes, so the
    // section is not remembered.
    EXPECT_EQ(shell->settingsPanel()->selectedSection(), SettingsPanelView::Section::suffixes) << "built anew";
}

TEST_F(ShellFixture, MenuCommands) {
    MainWindow window(joinModel, chrome, moduleStates, defaults, services);
    window.show();
    window.action(QStringLiteral("Optimize"))->trigger();
    EXPECT_EQ(window.shell()->selectedModeRaw(), QStringLiteral("optimize"));
    EXPECT_EQ(window.action(QStringLiteral("Optimize"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+3")));
    window.action(QStringLiteral("Thumb"))->trigger();
    EXPECT_EQ(window.shell()->selectedModeRaw(), QStringLiteral("thumb"));
    // Face Find can be a stored mode but has no menu item.
    EXPECT_EQ(window.action(QStringLiteral("Face Find")), nullptr);
    QAction* inspector = window.action(QStringLiteral("Show or Hide Inspector"));
    inspector->trigger();
    inspector->trigger();
    // Two triggers lead back to the start, because this command switches between shown and hidden.
    EXPECT_TRUE(chrome.isInspectorVisible());
    window.action(QStringLiteral("Settings…"))->trigger();
    window.action(QStringLiteral("Settings…"))->trigger();
    // Unlike the inspector command this one only opens: the second trigger leaves the sheet open.
    EXPECT_TRUE(chrome.isShowingSettings());
    int opened = 0;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoOpenFiles(), [&](const Notification&) { ++opened; });
    window.action(QStringLiteral("Open Videos…"))->trigger();
    window.action(QStringLiteral("Open Videos…"))->trigger();
    EXPECT_EQ(opened, 2);
    // The shell hears the same notification and shows the file panel each time. The fake's answer
    // is empty, so no files follow.
    EXPECT_EQ(services.calls.count(QStringLiteral("picker")), 2);
}

// The Workflow menu and the dock list the same modes in the same order: the menu's n-th mode item
// has Ctrl+n and selects the mode of the dock's n-th tile, top to bottom; the divider sits
// between Encode and Full Watermark.
TEST_F(ShellFixture, WorkflowMenuAndDockShareOneOrder) {
    MainWindow window(joinModel, chrome, moduleStates, defaults, services);
    window.resize(1600, 1000);
    window.show();
    // The tiles' positions are compared below, so the window has to be laid out and on screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const struct {
        const char* title;
        const char* raw;
    } expected[] = {{"Join", "join"},
                    {"Cut", "cut"},
                    {"Optimize", "optimize"},
                    {"Encode", "encode"},
                    {"Full Watermark", "watermarkFull"},
                    {"Hidden Watermark", "watermarkHidden"},
                    {"Intro/Outro", "introOutro"},
                    {"Thumb", "thumb"}};
    ModeDockView* dock = window.shell()->dock();
    // Starts at -1 so that a first tile at y = 0 still counts as below the one before it.
    int previousTop = -1;
    int key = Qt::Key_1;
    for (const auto& item : expected) {
        QAction* action = window.action(QString::fromLatin1(item.title));
        ASSERT_NE(action, nullptr) << item.title;
        // The key moves up by one with each row: Join has Ctrl+1, Cut has Ctrl+2, and so on to
        // Thumb with Ctrl+8.
        EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(key++))) << item.title;
        action->trigger();
        EXPECT_EQ(window.shell()->selectedModeRaw(), QString::fromLatin1(item.raw));
        const AppMode mode = *appModeFromRawValue(QString::fromLatin1(item.raw));
        SidebarModuleButton* tile = dock->button(mode);
        ASSERT_NE(tile, nullptr) << item.raw;
        EXPECT_GT(tile->y(), previousTop) << item.raw << " stands below the tile before it";
        previousTop = tile->y();
    }
    EXPECT_EQ(dock->button(AppMode::faceFind), nullptr);
    // The divider is recognised by its size alone, 20 by 5. Looking only at direct children keeps
    // parts inside the tiles from matching; a new size for the divider has to be repeated here.
    const auto dividers = dock->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const auto divider = std::find_if(dividers.begin(), dividers.end(),
                                      [](QWidget* w) { return w->size() == QSize(20, 5); });
    ASSERT_NE(divider, dividers.end());
    EXPECT_GT((*divider)->y(), dock->button(AppMode::encode)->y());
    EXPECT_LT((*divider)->y(), dock->button(AppMode::watermarkFull)->y());
}

// The header's buttons and the dock's tiles take no keyboard focus from a click: the Join list
// keeps its arrows after any of them (a focused gear button took the space bar for itself).
TEST_F(ShellFixture, ClickedHeaderButtonsAndDockTilesLeaveTheKeysToTheJoinList) {
    auto shell = makeShell();
    shell->show();
    shell->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.get()));
    // Four items give the arrow key room to move: the first press has to lead to the second item,
    // so the selection starts on the first.
    joinModel.addURLs({QStringLiteral("/v/clip 1.mp4"), QStringLiteral("/v/clip 2.mp4"), QStringLiteral("/v/clip 3.mp4"),
                       QStringLiteral("/v/clip 4.mp4")});
    const auto listHasTheKeys = [&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && shell->stageView()->isAncestorOf(focused);
    };
    ASSERT_TRUE(test::processEventsUntil(listHasTheKeys)) << "the Join list has the keys";
    // Keeps the exact widget, because the checks below ask that this very one still has the focus,
    // not just something on the stage.
    QWidget* keys = QApplication::focusWidget();
    // Finds a button by the symbol it shows. A null result is caught by the ASSERT in the loop,
    // where the trace names the button.
    const auto headerButton = [&](const QString& symbol) -> QAbstractButton* {
        for (IconGlassButton* button : shell->header()->findChildren<IconGlassButton*>()) {
            if (button->systemImage() == symbol) return button;
        }
        return nullptr;
    };
    QAbstractButton* eye = headerButton(QStringLiteral("eye"));
    const std::vector<std::pair<const char*, QAbstractButton*>> clicks{
        {"folder", headerButton(QStringLiteral("folder"))},
        {"eye: hide the inspector", eye},
        {"eye: show it again", eye},
        {"the Join tile", shell->dock()->button(AppMode::join)},
    };
    std::size_t selected = 0;
    for (const auto& [name, button] : clicks) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(QApplication::focusWidget(), keys);
        // Sent to the window and not to the list, so Qt passes the key to whatever has the focus,
        // as with a real keyboard.
        QTest::keyClick(shell->windowHandle(), Qt::Key_Down);
        selected += 1;
        ASSERT_TRUE(joinModel.selectedPreviewItemID());
        // The expected index is 1, 2 and 3 after the first three clicks. The fourth press would
        // make it 4, and as the selection stops at the last item, min holds it at 3.
        EXPECT_EQ(*joinModel.selectedPreviewItemID(), joinModel.items()[std::min<std::size_t>(selected, 3)].id);
    }
    QTest::keyClick(shell->windowHandle(), Qt::Key_Up);
    // Up from the last item, index 3, gives index 2.
    EXPECT_EQ(*joinModel.selectedPreviewItemID(), joinModel.items()[2].id);
    EXPECT_EQ(services.calls.size(), 1) << "the folder button worked";
    EXPECT_FALSE(chrome.isShowingSettings());
}

// Quitting while a join runs: "Keep Working" changes nothing; "Quit and Cancel" stops the job
// (its partial output and temporary folder removed) before the window may close.
TEST(QuitConfirmation, AsksOnlyWhileJoiningAndWaitsForTheCancelledJob) {
    const QString dir = test::makeTempFolder(QStringLiteral("quit"));
    const QString output = dir + QStringLiteral("/joined.mp4");
    const QString scratch = dir + QStringLiteral("/scratch");
    // Set on the thread that runs the join and read on the test's thread, hence atomic.
    std::atomic<bool> started{false};
    VideoLibraryViewModel joinModel([&](const JoinRequest& r, const RunEvents&) {
        QDir().mkpath(scratch);
        QFile partial(r.outputURL);
        partial.open(QIODevice::WriteOnly);
        partial.write("partial");
        partial.close();
        // Set only after the partial file and the scratch folder were made, so the checks that
        // they are gone cannot pass because they never existed.
        started = true;
        while (!Task::isCancelled()) std::this_thread::sleep_for(10ms);
        // Like a real join: cleans up its scratch folder on the way out, here only once the window
        // has shown that it waits (its loop ran a call posted now). A window that returned when it
        // cancelled finds the folder still there.
        const auto windowWaits = std::make_shared<std::atomic<bool>>(false);
        // The flag is shared, not local, because the posted call may run after this function has
        // stopped waiting for it.
        MainThread::post([windowWaits] { *windowWaits = true; });
        // The wait ends after 60,000 sleeps of 1 ms, about a minute at least, so a window that
        // never runs its loop fails the test instead of hanging it.
        for (int waited = 0; !*windowWaits && waited < 60'000; ++waited) std::this_thread::sleep_for(1ms);
        QDir(scratch).removeRecursively();
        // Ends a cancelled job here, after the clean-up, so the return below is not reached for
        // it.
        Task::checkCancellation();
        return r.outputURL;
    });
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    UserDefaults defaults(dir + QStringLiteral("/settings.ini"));
    test::FakeDesktopServices services;
    MainWindow window(joinModel, chrome, moduleStates, defaults, services);
    window.show();

    EXPECT_TRUE(window.close()) << "no work: quits at once";
    EXPECT_TRUE(services.calls.isEmpty());
    // The close above succeeded and hid the window; it is shown again for the second half.
    window.show();

    JoinRequest request;
    // The clip does not have to exist, because the engine above never opens its input.
    request.clips.push_back(VideoItem(QStringLiteral("/in/a.mp4"), QStringLiteral("a"), QStringLiteral("/in"),
                                      std::nullopt, std::nullopt, {}, 0));
    request.outputURL = output;
    joinModel.queue().enqueue(request);
    // Waits until the join is really running; closing earlier would test a job that is still
    // queued.
    ASSERT_TRUE(test::processEventsUntil([&] { return started.load(); }));

    services.quitAnswer = QuitChoice::keepWorking;
    EXPECT_FALSE(window.close());
    EXPECT_EQ(services.calls, QStringList{QStringLiteral("ask quit")});
    EXPECT_TRUE(joinModel.queue().runningJob().has_value()) << "the join keeps working";

    services.quitAnswer = QuitChoice::quitAndCancel;
    // close runs the event loop while it waits for the job, and the job cleans up only after a
    // call posted to that loop has run. A close that blocked the loop would hold both up.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(joinModel.queue().runningJob().has_value()) << "returns only once the job has stopped";
    EXPECT_EQ(joinModel.queue().jobs().back().phase, JoinJob::Phase::cancelled);
    EXPECT_FALSE(QFile::exists(output)) << "partial output removed";
    EXPECT_FALSE(QFileInfo::exists(scratch)) << "scratch folder removed";
}

namespace {

// A window whose join queue runs jobs that write a partial output and then wait: released, a
// job completes; cancelled, it ends as cancelled.
struct HeldJoinWindow {
    // The folder is the first member, since the settings and the job outputs are placed in it; the
    // window is the last, since it refers to nearly everything before it.
    HeldJoinWindow() : folder(test::makeTempFolder(QStringLiteral("held-join"))), defaults(folder + QStringLiteral("/settings.ini")) {
        window.show();
    }

    // Each request has the same clip and differs only in its output name. The returned id is what
    // phase needs to find the job again.
    QUuid enqueue(const QString& name) {
        JoinRequest request;
        request.clips.push_back(VideoItem(QStringLiteral("/in/a.mp4"), QStringLiteral("a"), QStringLiteral("/in"),
                                          std::nullopt, std::nullopt, {}, 0));
        request.outputURL = QDir(folder).filePath(name);
        return joinModel.queue().enqueue(request);
    }
    // An id that is not in the list reads as queued.
    JoinJob::Phase phase(const QUuid& id) const {
        for (const JoinJob& job : joinModel.queue().jobs()) {
            if (job.id == id) return job.phase;
        }
        return JoinJob::Phase::queued;
    }
    // The *.mp4 filter leaves out settings.ini, which lies in the same folder. QDir sorts by name
    // by default, so the result can be compared with a fixed list.
    QStringList outputs() const { return QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files); }

    QString folder;
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    VideoLibraryViewModel joinModel{[this](const JoinRequest& r, const RunEvents&) {
        // Numbers the jobs from 0 in the order they start. Job n stays in its loop while released
        // <= n: setting released to 1 lets job 0 finish and still holds job 1, and setting it to 2
        // lets job 1 go as well.
        const int n = started.fetch_add(1);
        QFile partial(r.outputURL);
        partial.open(QIODevice::WriteOnly);
        partial.write("partial");
        partial.close();
        while (released.load() <= n) {
            // Asked on every turn, about every 5 ms, so a cancelled job leaves the loop without
            // being released.
            Task::checkCancellation();
            std::this_thread::sleep_for(5ms);
        }
        return r.outputURL;
    }};
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    UserDefaults defaults;
    test::FakeDesktopServices services;
    MainWindow window{joinModel, chrome, moduleStates, defaults, services};
};

}  // namespace

// The question stays while any join runs or waits; when the last one ends it closes by itself
// (it would say "still running" beside "Completed") and the quit goes on as if confirmed, with
// the finished file kept.
TEST(QuitConfirmation, TheQuestionClosesItselfWhenTheQueueEndsAndTheQuitGoesOn) {
    HeldJoinWindow w;
    const QUuid first = w.enqueue(QStringLiteral("first.mp4"));
    const QUuid second = w.enqueue(QStringLiteral("second.mp4"));
    // The queue runs one join at a time, so the second is still waiting when the first has
    // started.
    ASSERT_TRUE(test::processEventsUntil([&] { return w.started.load() == 1; }));
    // Starts as true so that the check below fails if the callback never runs.
    bool answeredBetweenJobs = true;
    w.services.quitAnswer = QuitChoice::keepWorking;  // what the user would have said
    // Runs inside close, in the place where the real box would be waiting for the user.
    w.services.whileAsking = [&](QuitQuestion& question) {
        w.released = 1;
        test::processEventsUntil([&] { return w.started.load() == 2; });
        // Read when the first join is done and the second has begun: the queue is not empty, so
        // the question must still be open.
        answeredBetweenJobs = question.answer().has_value();
        w.released = 2;
        test::processEventsUntil([&] { return question.answer().has_value(); });
    };
    // The answer prepared above is to keep working, which would stop the close. A true result
    // shows that the app's own answer came first.
    EXPECT_TRUE(w.window.close()) << "quits once the queue has ended";
    EXPECT_FALSE(answeredBetweenJobs) << "the second join still waited";
    EXPECT_EQ(w.services.calls.count(QStringLiteral("ask quit")), 1) << w.services.calls.join(", ").toStdString();
    EXPECT_EQ(w.phase(first), JoinJob::Phase::completed);
    EXPECT_EQ(w.phase(second), JoinJob::Phase::completed);
    EXPECT_EQ(w.outputs(), (QStringList{QStringLiteral("first.mp4"), QStringLiteral("second.mp4")}));
}

// A termination signal (logout, shutdown) asks nothing: the running join and the waiting one
// are cancelled, their partial output removed, and the window closes; a question already shown
// is answered "Quit and Cancel" for the user, and the close that asked it goes on.
TEST(QuitConfirmation, ATerminationSignalCancelsEveryJoinAndQuitsWithoutAsking) {
    for (const bool questionShown : {false, true}) {
        SCOPED_TRACE(questionShown ? "question shown" : "no question");
        HeldJoinWindow w;
        const QUuid running = w.enqueue(QStringLiteral("running.mp4"));
        const QUuid waiting = w.enqueue(QStringLiteral("waiting.mp4"));
        ASSERT_TRUE(test::processEventsUntil([&] { return w.started.load() == 1; }));
        QuitConfirmation& quit = w.window.quitConfirmation();
        // This answer would keep the window open if it were used, so a close that succeeds shows
        // that the termination decided.
        w.services.quitAnswer = QuitChoice::keepWorking;
        if (questionShown) {
            std::optional<QuitChoice> answer;
            bool underWay = false;
            w.services.whileAsking = [&](QuitQuestion& question) {
                // The result tells the caller whether a close is already under way: true here,
                // inside the question, and false in the other branch, where the caller has to
                // close the window itself.
                underWay = quit.terminateWithoutAsking();
                answer = question.answer();
            };
            EXPECT_TRUE(w.window.close());
            EXPECT_TRUE(underWay) << "the close that asked goes on; nobody else needs to quit";
            EXPECT_EQ(answer, QuitChoice::quitAndCancel);
            EXPECT_EQ(w.services.calls, QStringList{QStringLiteral("ask quit")});
        } else {
            EXPECT_FALSE(quit.terminateWithoutAsking()) << "the caller quits";
            // The waiting join has nothing to stop, so it is cancelled within the call. The
            // running one is only sure to be over when close has returned.
            EXPECT_EQ(w.phase(waiting), JoinJob::Phase::cancelled) << "cancelled at once";
            EXPECT_TRUE(w.window.close());
            EXPECT_TRUE(w.services.calls.isEmpty()) << "nothing asked";
        }
        EXPECT_FALSE(w.joinModel.queue().runningJob().has_value()) << "returns only once the join has stopped";
        EXPECT_EQ(w.phase(running), JoinJob::Phase::cancelled);
        EXPECT_EQ(w.phase(waiting), JoinJob::Phase::cancelled);
        EXPECT_EQ(w.started.load(), 1) << "the waiting join never started";
        EXPECT_TRUE(w.outputs().isEmpty()) << "partial output removed";
    }
}

// The real question box: it returns the button the user pressed, and goes away by itself with
// the app's answer when the question is answered meanwhile.
TEST(QuitConfirmation, TheQuestionBoxClosesWhenAnsweredAndOtherwiseReturnsThePressedButton) {
    struct Case {
        const char* name;
        QString press;  // a button's text, or empty: the app answers
        QuitChoice expected;
    };
    const Case cases[] = {
        {"keep working", QStringLiteral("Keep Working"), QuitChoice::keepWorking},
        {"quit and cancel", QStringLiteral("Quit and Cancel"), QuitChoice::quitAndCancel},
        {"the queue ended", QString(), QuitChoice::quitAndCancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxDesktopServices services;
        QuitQuestion question;
        QString shownText;
        QTimer poll;
        // askQuitWhileJoining does not return until the question is settled, so the box has to be
        // handled from a timer that is started beforehand and fires in the box's own event loop.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The box may not be up yet at the first ticks; the timer simply tries again 10 ms
            // later.
            if (!box || !box->isVisible()) return;
            // Stopped before anything is pressed or answered, so no later tick can act on the same
            // box twice.
            poll.stop();
            shownText = box->text() + QLatin1Char('|') + box->informativeText();
            if (c.press.isEmpty()) {
                // With an argument answer settles the question; without one, as in the tests
                // above, it reads the answer.
                question.answer(QuitChoice::quitAndCancel);
                return;
            }
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == c.press) QTest::mouseClick(button, Qt::LeftButton);
            }
        });
        poll.start(10);
        EXPECT_EQ(services.askQuitWhileJoining(nullptr, question), c.expected);
        // Title and detail are joined with a bar so that one comparison covers both texts.
        EXPECT_EQ(shownText, QStringLiteral("Join queue is still running|Quit now and cancel the current join plus "
                                            "all waiting batches?"));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box is gone";
    }
}

TEST_F(ShellFixture, TheHeaderReadsRunningWhileAnyModesBatchRunsAndReadyOtherwise) {
    // Declared before the shell, so the engine is still there when the Cut view that uses it is
    // destroyed.
    test::FakeModeEngine<VideoCutter::Settings> engine;
    auto shell = makeShell();
    // Only the Cut view is replaced, by one on the fake engine; the other modes get their usual
    // views. The factory has to be set before Cut is selected, because the view is made at that
    // point.
    shell->setStageFactory([&](AppMode mode, QWidget* parent) -> QWidget* {
        if (mode == AppMode::cut) return new CutModeView(chrome, engine.engine(), parent);
        return ModeStage::makeView(mode, ModeViewContext{joinModel, chrome, moduleStates, defaults, services}, parent);
    });
    shell->setSelectedModeRaw(QStringLiteral("cut"));
    EXPECT_EQ(shell->headerStatusText(), QStringLiteral("Ready"));
    auto* view = qobject_cast<CutModeView*>(shell->stageView());
    ASSERT_TRUE(view);
    const QString folder = test::makeTempFolder(QStringLiteral("header"));
    const QStringList files{folder + QStringLiteral("/a.mp4"), folder + QStringLiteral("/b.mp4")};
    // Given straight to the controller, so there is no scan and the paths need not exist.
    view->controller()->acceptDroppedURLs(files);
    ASSERT_TRUE(test::processEventsUntil([&] { return shell->headerStatusText() == QStringLiteral("Running"); }));
    // The batch goes on when its mode leaves the stage, and the header still says so.
    shell->setSelectedModeRaw(QStringLiteral("encode"));
    // The engine must have been asked for the first file before the test can finish it.
    ASSERT_TRUE(engine.waitForCalls(1));
    engine.succeed(files[0]);
    // The second file started on this thread after the first one's end was handled: what that
    // end posted is delivered before the header is read.
    ASSERT_TRUE(test::processEventsUntil([&] { return engine.calls().size() == 2; }));
    test::processPostedEvents();
    // Between two files of one batch the header must not fall back to Ready.
    EXPECT_EQ(shell->headerStatusText(), QStringLiteral("Running"));
    // A failed last file ends the batch just as a finished one does, so the header returns to
    // Ready.
    engine.fail(files[1]);
    EXPECT_TRUE(test::processEventsUntil([&] { return shell->headerStatusText() == QStringLiteral("Ready"); }));
}

TEST_F(ShellFixture, EveryBatchModeOnTheStageDrawsItsDropCardSymbol) {
    auto shell = makeShell();
    // Goes through all modes and not just those in the dock, so Face Find is included; a mode
    // whose view is not a BatchModeView is skipped.
    for (AppMode mode : allAppModes()) {
        shell->setSelectedModeRaw(rawValue(mode));
        auto* view = qobject_cast<BatchModeView*>(shell->stageView());
        if (!view) continue;
        const QString icon = view->dropCard()->state().icon;
        // A drop card names its symbol by text, so a misspelt name would compile. The lookup in
        // the catalog catches it here, and the message gives the mode and the name.
        EXPECT_TRUE(SymbolCatalog::codepoint(icon).has_value()) << rawValue(mode).toStdString() << ": " << icon.toStdString();
    }
}
