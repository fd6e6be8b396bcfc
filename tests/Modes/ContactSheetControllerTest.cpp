// test-label: unit
#include "Modes/Thumb/ContactSheetController.h"

#include "Models/KivoVideoNotifications.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;
using namespace kivo::test;

// GoogleTest finds this by argument-dependent lookup, so it has to live in QString's own
// namespace, the global one. Inside the unnamed namespace below it would not be found, and
// failures would not print as readable text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

namespace Base = VideoContactSheetExporterBase;
using Controller = ContactSheetController;
using Choice = Controller::ModeChoice;
using Sheet = Controller::Sheet;
using Preset = Base::AdultModePreset;
using Profile = Base::ThumbSelectionProfile;
using Fake = FakeModeEngine<Sheet>;

// The fake exporter is told the outcome of a call by its input path, so drops and decisions have
// to build the path the same way.
QString file(const QString& name) { return QStringLiteral("/clips/") + name; }
QString key(const char* k) { return QString::fromLatin1(k); }

// Collects the output path of each export notice posted during its lifetime. The observer captures
// this object's address, so it must stay where it was built. The list is declared before the
// token: it exists before the observer can write to it, and is destroyed after the token.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

// Controller changes arrive through the event loop, so a test has to keep processing events while
// it waits; sleeping would not deliver them.
bool settle(const std::function<bool()>& done) { return processEventsUntil(done); }

// What an export saw of the contact-sheet settings, when it started and when it returned.
struct Seen {
    QString input;
    Sheet sheet = Sheet::thumb;
    bool scoped = false;
    Profile profile = Profile::thumb;
    bool adult = true;
    Preset preset = Preset::showcase;
    // Read after the wrapped call has returned. It differs from the preset field if a change made
    // during the export leaked into it.
    Preset presetAtEnd = Preset::showcase;
};

// The fake exporter, recording what the settings read inside each call.
struct Recorder {
    Fake fake;
    // Exports record from a worker thread while the test reads; mutable lets the const reader take
    // the lock.
    mutable std::mutex mutex;
    std::vector<Seen> seen;

    // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
    // exports that use it. The tests declare it before the controller, which makes it the later
    // one to be destroyed.
    Controller::Exporter exporter() {
        return [this, inner = fake.engine()](const QString& input, Sheet sheet, const RunEvents& events) {
            // The settings are read on the calling thread before the wrapped call, so they are
            // those in force at the start. The last preset is only a filler until the call
            // returns.
            Seen s{input, sheet, Base::SettingsScope::isActive(), Base::thumbSelectionProfile(), Base::adultModeEnabled(),
                   Base::adultModePreset(), Preset::showcase};
            // The call stays here until the test decides its outcome. If it leaves by an
            // exception, nothing is recorded, so the list holds only the exports that returned.
            const QString output = inner(input, sheet, events);
            s.presetAtEnd = Base::adultModePreset();
            // The lock is taken only now, so an export that is still waiting does not block a
            // reader.
            std::lock_guard lock(mutex);
            seen.push_back(s);
            return output;
        };
    }
    // Returns a copy made under the lock, so the caller can walk it while later exports add
    // entries.
    std::vector<Seen> all() const {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Each case starts and ends with no contact-sheet setting stored.
class ContactSheetControllerTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // The standard store is shared by the whole process, so a key left behind would change the
        // defaults that the next test expects.
        for (const char* k : {Base::selectionProfileKey, Base::adultModeEnabledKey, Base::adultModePresetKey,
                              Controller::modeChoiceKey, Controller::thumbGridSideKey, Controller::faceFindGridSideKey}) {
            UserDefaults::standard().remove(key(k));
        }
    }
    UserDefaults& store = UserDefaults::standard();
    // GoogleTest builds a new fixture object for each test, so the chrome state starts fresh,
    // unlike the store.
    AppChromeState chrome;
};

}  // namespace

TEST_F(ContactSheetControllerTest, TheThumbViewShowsTheStoredChoicePresetAndTheGridTheExporterWrites) {
    Recorder recorder;
    // One controller serves all the rows below, which shows that its texts follow the store after
    // construction and are not fixed when it is built.
    Controller c(Controller::Configuration::thumb, chrome, store, recorder.exporter());
    EXPECT_EQ(c.statusText(), QStringLiteral("Drop videos to build thumbs"));
    EXPECT_EQ(c.icon(), QStringLiteral("square.grid.2x2"));
    EXPECT_EQ(c.dropTitle(false), QStringLiteral("Drop videos"));
    EXPECT_EQ(c.dropTitle(true), QStringLiteral("Drop to build thumbs"));
    EXPECT_FALSE(c.scanDetailText());
    EXPECT_EQ(c.statusTotal(), 0);

    struct Case {
        const char* choice;  // stored raw value, nullptr: absent
        const char* preset;
        // Because 0 means absent, a row cannot store a grid side of 0.
        int thumbGrid;       // 0: absent
        int faceGrid;
        QString subtitle;
        QString detail;
        QStringList chips;
    };
    // Thumb and adult share one grid key with a default of 2; face has its own with a default of
    // 3. Sides are limited to 2 through 5, so face with a stored 9 shows 5x5 and ignores the thumb
    // side of 3. Stored names match by exact case: "Balanced" falls back to Showcase and "Face" to
    // Thumb.
    const std::vector<Case> cases{
        {nullptr, nullptr, 0, 0, "Best frames, spaced across the video", "Grided by best frames", {"Thumb", "2x2", "Batch"}},
        {"face", nullptr, 0, 0, "Prefer clear faces and human subjects", "Face-first export", {"Face", "3x3", "Batch"}},
        {"adult", nullptr, 4, 0, "Human-first with stronger adult presets", "Preset: Showcase", {"Adult", "4x4", "Batch"}},
        {"adult", "balanced", 0, 0, "Human-first with stronger adult presets", "Preset: Balanced", {"Adult", "2x2", "Batch"}},
        {"adult", "Balanced", 0, 0, "Human-first with stronger adult presets", "Preset: Showcase", {"Adult", "2x2", "Batch"}},
        {"Face", nullptr, 0, 4, "Best frames, spaced across the video", "Grided by best frames", {"Thumb", "2x2", "Batch"}},
        // The chip names the sheet written: a stored 7 gives a 5 x 5 sheet, a stored 1 a 2 x 2.
        {"thumb", nullptr, 7, 0, "Best frames, spaced across the video", "Grided by best frames", {"Thumb", "5x5", "Batch"}},
        {"face", nullptr, 3, 9, "Prefer clear faces and human subjects", "Face-first export", {"Face", "5x5", "Batch"}},
        {"face", nullptr, 0, 1, "Prefer clear faces and human subjects", "Face-first export", {"Face", "2x2", "Batch"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.choice ? k.choice : "absent") + " / " + (k.preset ? k.preset : "absent"));
        // Each row starts from an empty store, so a null or 0 entry really means an absent key.
        clear();
        if (k.choice) store.setValue(key(Controller::modeChoiceKey), QString::fromLatin1(k.choice));
        if (k.preset) store.setValue(key(Base::adultModePresetKey), QString::fromLatin1(k.preset));
        if (k.thumbGrid) store.setValue(key(Controller::thumbGridSideKey), k.thumbGrid);
        if (k.faceGrid) store.setValue(key(Controller::faceFindGridSideKey), k.faceGrid);
        EXPECT_EQ(c.subtitle(), k.subtitle);
        EXPECT_EQ(c.choiceDetail(), k.detail);
        EXPECT_EQ(c.chips(), k.chips);
    }

    // An unknown stored choice stays stored until one is picked; picking stores the raw value.
    clear();
    store.setValue(key(Controller::modeChoiceKey), QStringLiteral("nonsense"));
    EXPECT_EQ(c.modeChoice(), Choice::thumb);
    // Reading falls back to thumb without writing the fallback to the store.
    EXPECT_EQ(store.string(key(Controller::modeChoiceKey)), QStringLiteral("nonsense"));
    c.setModeChoice(Choice::adult);
    c.setAdultModePreset(Preset::balanced);
    EXPECT_EQ(store.string(key(Controller::modeChoiceKey)), QStringLiteral("adult"));
    EXPECT_EQ(store.string(key(Base::adultModePresetKey)), QStringLiteral("balanced"));

    // An edit made elsewhere (the inspector's grid) reaches the card at once.
    QSignalSpy changed(&c, &ModeController::changed);
    // Written straight to the store and not through the controller, so the controller has to
    // notice the change by itself.
    store.setValue(key(Controller::thumbGridSideKey), 3);
    // At least one signal is enough, as a single edit may be announced more than once.
    EXPECT_TRUE(settle([&] { return changed.count() >= 1; }));
    EXPECT_EQ(c.chips()[1], QStringLiteral("3x3"));
}

TEST_F(ContactSheetControllerTest, ABatchExportsEachFileInsideTheScopesOfTheChoiceInForceWhenItStarts) {
    Recorder recorder;
    ExportNotices notices;
    // These three values differ from what some of the exports need, so the test can tell a value
    // set by a scope from a stored one, and can see whether the stored ones come back.
    store.setValue(key(Base::selectionProfileKey), QStringLiteral("face"));
    store.setValue(key(Base::adultModeEnabledKey), 0);
    store.setValue(key(Base::adultModePresetKey), QStringLiteral("humanFirst"));
    Controller c(Controller::Configuration::thumb, chrome, store, recorder.exporter());
    // Five paths give a batch of three: the second "2.mp4" is a duplicate, the text file is not a
    // video, and the upper-case extension is accepted.
    c.acceptDroppedURLs({file("1.mp4"), file("2.mp4"), file("2.mp4"), file("3.MOV"), file("a.txt")});
    // No events have been processed yet, so the drop itself must set these texts.
    EXPECT_EQ(c.statusText(), QStringLiteral("Building 1/3"));
    EXPECT_EQ(c.scanDetailText(), QStringLiteral("Scanned 3 video(s)"));
    EXPECT_EQ(c.currentFileName(), QStringLiteral("1.mp4"));
    EXPECT_EQ(c.statusCurrent(), 1);
    EXPECT_EQ(c.statusTotal(), 3);
    // The first export must have read its settings before the choice changes, or the change would
    // apply to it as well.
    ASSERT_TRUE(recorder.fake.waitForCalls(1));

    // A change of choice during the first file applies from the second on.
    c.setModeChoice(Choice::adult);
    c.setAdultModePreset(Preset::strictHuman);
    recorder.fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return c.statusText() == QStringLiteral("Building 2/3"); }));
    EXPECT_GE(c.progress(), 1.0 / 3) << "the first file is done before the second reports";
    // One finished file plus half of the second, out of three: (1 + 0.5) / 3 = 0.5.
    ASSERT_TRUE(settle([&] { return c.progress() == (1 + 0.5) / 3; }));
    ASSERT_TRUE(recorder.fake.waitForCalls(2));
    // The second export is already running as adult, so this choice takes effect with the third
    // file.
    c.setModeChoice(Choice::face);
    recorder.fake.succeed(file("2.mp4"));
    recorder.fake.succeed(file("3.MOV"));
    ASSERT_TRUE(settle([&] { return !c.isBusy(); }));

    EXPECT_EQ(c.statusText(), QStringLiteral("Saved thumbs"));
    EXPECT_EQ(c.progress(), 1.0);
    EXPECT_EQ(c.currentIndex(), 3);
    // A batch posts one notice, carrying its last output, and not one for each file.
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("3.MOV"))});
    EXPECT_EQ(chrome.lastExportedURL(), Fake::outputFor(file("3.MOV")));

    const std::vector<Seen> seen = recorder.all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].scoped && seen[1].scoped && seen[2].scoped);
    // A choice sets both the sheet and the profile. Thumb and adult write the thumb sheet and
    // differ in the profile; face writes the face sheet.
    EXPECT_EQ(seen[0].sheet, Sheet::thumb);
    EXPECT_EQ(seen[0].profile, Profile::thumb);
    EXPECT_FALSE(seen[0].adult);
    EXPECT_EQ(seen[0].preset, Preset::humanFirst) << "without a preset the stored one stays in force";
    EXPECT_EQ(seen[1].sheet, Sheet::thumb);
    EXPECT_EQ(seen[1].profile, Profile::adult);
    EXPECT_TRUE(seen[1].adult);
    EXPECT_EQ(seen[1].preset, Preset::strictHuman);
    EXPECT_EQ(seen[2].sheet, Sheet::faceFind);
    EXPECT_EQ(seen[2].profile, Profile::face);
    // Adult mode was on for the second file, so this shows that each file gets its own scope and
    // does not inherit from the one before.
    EXPECT_FALSE(seen[2].adult);

    // The store holds what it held before (the user's own preset pick included).
    EXPECT_FALSE(Base::SettingsScope::isActive());
    EXPECT_EQ(store.string(key(Base::selectionProfileKey)), QStringLiteral("face"));
    EXPECT_EQ(store.value(key(Base::adultModeEnabledKey)).toInt(), 0);
    EXPECT_EQ(store.string(key(Base::adultModePresetKey)), QStringLiteral("strictHuman"));
}

TEST_F(ContactSheetControllerTest, TheEndTextComesFromTheBatchsOwnFailures) {
    struct Case {
        const char* name;
        // One entry for each file, in batch order.
        std::vector<bool> succeeds;
        bool dropDuringRun;  // a drop on the view while the batch runs clears the red text
        QString status;
        int notices;
    };
    // A batch posts its notice if at least one file succeeded, and the notice carries the last
    // output that was made: when only the last file fails, that is the output of the second. In
    // the row with a drop, the red text is gone but the end text still reports the failure,
    // because the batch keeps its own record.
    const std::vector<Case> cases{
        {"last fails", {true, true, false}, false, "Done with errors", 1},
        {"all fail", {false, false, false}, false, "Done with errors", 0},
        {"first fails, then a drop", {false, true, true}, true, "Done with errors", 1},
        {"none fails", {true, true, true}, false, "Saved thumbs", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Recorder recorder;
        ExportNotices notices;
        Controller c(Controller::Configuration::thumb, chrome, store, recorder.exporter());
        const QStringList files{file("1.mp4"), file("2.mp4"), file("3.mp4")};
        c.acceptDroppedURLs(files);
        // Only the first file is decided here, so the batch is still running when the drop below
        // arrives.
        recorder.fake.decide(files[0], k.succeeds[0] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        if (k.dropDuringRun) {
            // The failure has to reach the controller before the drop; otherwise there would be no
            // error text for the drop to clear.
            ASSERT_TRUE(settle([&] { return c.errorMessage().has_value(); }));
            c.acceptViewDrop({files[2]});  // already queued: nothing waits
            EXPECT_FALSE(c.errorMessage());
            EXPECT_EQ(c.statusText(), QStringLiteral("Added 0 to queue"));
        }
        recorder.fake.decide(files[1], k.succeeds[1] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        recorder.fake.decide(files[2], k.succeeds[2] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
        EXPECT_EQ(c.statusText(), k.status);
        // Failed files count as processed, so the bar reaches the end even when all of them fail.
        EXPECT_EQ(c.progress(), 1.0);
        ASSERT_EQ(notices.outputs.size(), k.notices);
        if (k.notices) {
            // In this table a batch whose last file fails but which still posts a notice has a
            // successful second file, so two candidates are enough.
            EXPECT_EQ(notices.outputs.front(), Fake::outputFor(k.succeeds[2] ? files[2] : files[1]));
        }
        // The row with a drop is left out because its error text was cleared on purpose. In the
        // other failing rows the last file fails, so it is the one offered for a retry.
        if (k.status == QStringLiteral("Done with errors") && !k.dropDuringRun) {
            EXPECT_TRUE(c.errorMessage());
            EXPECT_EQ(c.failedURL(), files[2]);
        }
    }
}

TEST_F(ContactSheetControllerTest, DropsAndRetriesDuringARunFormTheNextBatchAndOnlyItAnnounces) {
    Recorder recorder;
    ExportNotices notices;
    Controller c(Controller::Configuration::thumb, chrome, store, recorder.exporter());
    c.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    // The second file is left undecided, which keeps the batch running while the retry and the
    // drop below come in.
    recorder.fake.fail(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return c.failedURL().has_value(); }));
    // The failed file was processed already: its retry waits for the next batch.
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    // The retry takes the failed file over into the waiting list, so a second retry command would
    // not add it again.
    EXPECT_FALSE(c.failedURL());
    EXPECT_EQ(c.waitingURLs(), QStringList{file("1.mp4")});
    EXPECT_EQ(c.statusText(), QStringLiteral("Added 1 to queue"));
    EXPECT_EQ(c.scanDetailText(), QStringLiteral("Scanned 1 video(s)"));
    // A global drop of one new and one queued file adds the new one only.
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {},
                                             {{QStringLiteral("urls"), QStringList{file("3.mp4"), file("2.mp4")}}});
    // "2.mp4" is still part of the running batch and is skipped. "1.mp4" belongs to that batch
    // too, but it was already processed, so it may wait for another turn.
    EXPECT_EQ(c.waitingURLs(), (QStringList{file("1.mp4"), file("3.mp4")}));
    // The number is the whole waiting list, not just the one file that this drop added.
    EXPECT_EQ(c.statusText(), QStringLiteral("Added 2 to queue"));
    EXPECT_EQ(c.scanDetailText(), QStringLiteral("Scanned 2 video(s)"));
    // Two files in the running batch plus two waiting.
    EXPECT_EQ(c.statusTotal(), 4);

    recorder.fake.succeed(file("2.mp4"));
    // When the last file of the batch ends, the waiting list becomes the next batch without a new
    // drop, and its count starts again at 1/2.
    ASSERT_TRUE(settle([&] { return c.batchURLs() == (QStringList{file("1.mp4"), file("3.mp4")}); }));
    EXPECT_TRUE(notices.outputs.isEmpty()) << "a batch that ends with files waiting announces nothing";
    EXPECT_EQ(c.statusText(), QStringLiteral("Building 1/2"));
    recorder.fake.succeed(file("1.mp4"));
    recorder.fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
    EXPECT_EQ(c.statusText(), QStringLiteral("Saved thumbs"));
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("3.mp4"))});
    // The first file appears twice, once for the failed attempt and once for the retry, and the
    // retry comes after the rest of the first batch.
    EXPECT_EQ(recorder.fake.calls(), (QStringList{file("1.mp4"), file("2.mp4"), file("1.mp4"), file("3.mp4")}));

    // The retry command with no failed file does nothing; a drop while idle replaces the batch.
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    EXPECT_FALSE(c.isBusy());
    c.acceptDroppedURLs({file("4.mp4")});
    EXPECT_EQ(c.batchURLs(), QStringList{file("4.mp4")});
    EXPECT_EQ(c.statusTotal(), 1);
    recorder.fake.succeed(file("4.mp4"));
    ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
}

TEST_F(ContactSheetControllerTest, TheFaceFindViewCallsTheFaceExporterBareWithItsOwnTexts) {
    Recorder recorder;
    ExportNotices notices;
    // Both settings would change the thumb view. This view must ignore them: it still names the
    // Face sheet and a fixed 3x3 grid.
    store.setValue(key(Controller::modeChoiceKey), QStringLiteral("adult"));
    store.setValue(key(Controller::faceFindGridSideKey), 5);
    Controller c(Controller::Configuration::faceFind, chrome, store, recorder.exporter());
    EXPECT_EQ(c.statusText(), QStringLiteral("Drop videos to find faces"));
    EXPECT_EQ(c.icon(), QStringLiteral("person.3.sequence"));
    EXPECT_EQ(c.dropTitle(true), QStringLiteral("Drop to find faces"));
    EXPECT_EQ(c.subtitle(), QStringLiteral("Auto 3x3 face-sheet export."));
    EXPECT_EQ(c.chips(), (QStringList{"Face", "3x3", "Batch"}));
    c.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    EXPECT_EQ(c.statusText(), QStringLiteral("Finding 1/2"));
    recorder.fake.succeed(file("1.mp4"));
    recorder.fake.fail(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
    EXPECT_EQ(c.statusText(), QStringLiteral("Done with errors"));
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("1.mp4"))});
    // The failed second file is not in the list, so this looks at the export of "1.mp4".
    for (const Seen& s : recorder.all()) {
        EXPECT_EQ(s.sheet, Sheet::faceFind);
        // The face view calls the exporter without a settings scope, so the stored settings stay
        // in force during the call.
        EXPECT_FALSE(s.scoped);
        EXPECT_TRUE(s.adult) << "the adult-mode settings as stored (absent: on)";
    }
    // A new batch starts with no failures of its own, so the earlier error does not carry over
    // into its end text.
    c.acceptDroppedURLs({file("3.mp4")});
    recorder.fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
    EXPECT_EQ(c.statusText(), QStringLiteral("Saved face sheets"));
}

TEST_F(ContactSheetControllerTest, TwoThumbControllersNeverExportAtTheSameTime) {
    // As after leaving the mode during a run and coming back: the old controller runs on.
    Recorder first;
    Recorder second;
    store.setValue(key(Controller::modeChoiceKey), QStringLiteral("adult"));
    // Allocated on the heap because the controller has to go on past the closing of its view,
    // while its export is still running.
    auto* old = new Controller(Controller::Configuration::thumb, chrome, store, first.exporter());
    old->acceptDroppedURLs({file("1.mp4")});
    // The first export must be inside its scope before the second controller starts, or the two
    // could enter in the other order.
    ASSERT_TRUE(first.fake.waitForCalls(1));
    old->viewClosed();
    // The choice changes while the old export runs; the old one must keep adult, and the new
    // controller must take face.
    store.setValue(key(Controller::modeChoiceKey), QStringLiteral("face"));
    Controller fresh(Controller::Configuration::thumb, chrome, store, second.exporter());
    fresh.acceptDroppedURLs({file("2.mp4")});
    // A count of one shows that the second export has reached the scope and is held there. An
    // empty call list alone would also be true before it had started.
    ASSERT_TRUE(settle([] { return Base::SettingsScope::waitingCount() == 1; }))
        << "the second export waits for the first one's scope";
    EXPECT_TRUE(second.fake.calls().isEmpty());
    first.fake.succeed(file("1.mp4"));
    // The end of the first export frees the scope, and only then does the second reach its
    // exporter.
    ASSERT_TRUE(second.fake.waitForCalls(1));
    second.fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return !fresh.isBusy(); }));
    ASSERT_EQ(first.all().size(), 1u);
    ASSERT_EQ(second.all().size(), 1u);
    EXPECT_EQ(first.all()[0].profile, Profile::adult);
    EXPECT_EQ(second.all()[0].profile, Profile::face);
    EXPECT_FALSE(second.all()[0].adult);
    // Neither key was stored at the start, so leaving a scope has to remove them and not write a
    // default.
    EXPECT_FALSE(store.contains(key(Base::selectionProfileKey)));
    EXPECT_FALSE(store.contains(key(Base::adultModeEnabledKey)));
}

TEST_F(ContactSheetControllerTest, APresetChosenDuringAnExportSurvivesItAndTheExportKeepsItsOwn) {
    // Both endings are tried because a scope must also be undone when the export leaves by an
    // error.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the export fails" : "the export succeeds");
        // The fixture's set-up runs once for the whole test, so the second pass needs its own
        // clean store.
        clear();
        Recorder recorder;
        store.setValue(key(Controller::modeChoiceKey), QStringLiteral("adult"));
        store.setValue(key(Base::adultModePresetKey), QStringLiteral("balanced"));
        Controller c(Controller::Configuration::thumb, chrome, store, recorder.exporter());
        c.acceptDroppedURLs({file("1.mp4")});
        ASSERT_TRUE(recorder.fake.waitForCalls(1));
        // Made while the export is inside its scope: the pick has to reach the store but not the
        // running export.
        c.setAdultModePreset(Preset::humanFirst);
        recorder.fake.decide(file("1.mp4"), fails ? Fake::Outcome::fail : Fake::Outcome::succeed);
        ASSERT_TRUE(settle([&] { return !c.isBusy(); }));
        if (!fails) {
            ASSERT_EQ(recorder.all().size(), 1u);
            EXPECT_EQ(recorder.all()[0].preset, Preset::balanced);
            // The value at the end matters here, because it is read after the user's pick was
            // made.
            EXPECT_EQ(recorder.all()[0].presetAtEnd, Preset::balanced);
        }
        // Putting back the "balanced" that was stored when the export began would lose the user's
        // pick.
        EXPECT_EQ(store.string(key(Base::adultModePresetKey)), QStringLiteral("humanFirst"));
        // With the scope gone, the exporter's own reader sees the stored pick again.
        EXPECT_EQ(Base::adultModePreset(), Preset::humanFirst);
        EXPECT_FALSE(store.contains(key(Base::selectionProfileKey)));
        EXPECT_FALSE(store.contains(key(Base::adultModeEnabledKey)));
        EXPECT_EQ(c.statusText(), fails ? QStringLiteral("Done with errors") : QStringLiteral("Saved thumbs"));
    }
}
