// test-label: ui
// The setup cards over real module states and a settings store: each edit lands in the state as
// one change with the field's clamp, a change made elsewhere shows in the card, the thumb keys
// round-trip with their defaults, and the logo picker (a fake) sets and clears the logo.

#include "Views/Inspector/InspectorSetupCards.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Library/EncodeModuleState.h"
#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/InspectorSectionCard.h"
#include "Views/DesignSystem/VedeSwitch.h"
#include "Views/Inspector/InspectorRows.h"

#include "support/FakeDesktopServices.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QSlider>

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

using namespace kivo;

// Drives the inspector cards through their real row widgets and checks the module states, the
// defaults store and the text on screen. A Fixture owns the states and builds cards on them;
// helpers find a row by widget type and title, act on it and read back what it shows. A card works
// on its fixture's objects, so the fixture must outlive it, and signal spies are attached after
// any edit that should not be counted. The printer below makes GoogleTest failures show a QString
// as quoted text, and it has to stay in QString's own global namespace for argument-dependent
// lookup to find it.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Members are built in declaration order and destroyed in reverse, so the context must stay below
// everything it is built from. Tests declare their cards after the fixture, which destroys the
// cards first.
struct Fixture {
    WatermarkModuleState watermark;
    OptimizeModuleState optimize;
    IntroOutroModuleState introOutro;
    EncodeModuleState encode;
    // A store of its own under a test folder keeps the thumb keys apart from
    // UserDefaults::standard(), so a test can expect them to be absent at the start.
    UserDefaults defaults{test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/kivo.ini")};
    test::FakeDesktopServices services;
    InspectorContext context{watermark, optimize, introOutro, encode, defaults, services};

    // The returned pointer owns the widget, so the card goes when the caller's scope ends. Several
    // cards may be made from one fixture, and they then share its states.
    std::unique_ptr<QWidget> card(const char* modeRaw, bool compact = false) {
        return std::unique_ptr<QWidget>(makeModuleInspector(QString::fromUtf8(modeRaw), compact, context));
    }
};

// The widget type is part of the lookup, because a title alone is ambiguous: "Output" is a menu
// row on the intro/outro card, pills on the optimize card and a summary row on the encode card.
// findChildren searches all depths and ignores visibility, so a hidden row is found too.
template <typename Row>
Row* rowTitled(QWidget* card, const QString& title) {
    for (Row* row : card->findChildren<Row*>())
        if (row->title() == title) return row;
    // A title must match exactly. Callers either assert on the null or turn it into a marker text.
    return nullptr;
}

// A missing row gives a marker text instead of a failure, so tests can also assert that a row is
// absent.
QString summaryValue(QWidget* card, const char* title) {
    auto* row = rowTitled<InspectorSummaryRow>(card, QString::fromUtf8(title));
    return row ? row->value() : QStringLiteral("<no row>");
}

// Without a section card this gives an empty string, which makes a title comparison fail cleanly.
QString cardTitle(QWidget* card) {
    // The section card's first label is its title.
    auto* section = card->findChild<InspectorSectionCard*>();
    return section ? section->findChildren<QLabel*>().value(0)->text() : QString();
}

// The text goes in as if typed and then committed. A failed ASSERT leaves only this helper, not
// the calling test, so the checks after the call still run.
void typeNumber(QWidget* card, const char* title, const char* text) {
    auto* row = rowTitled<InspectorNumberRow>(card, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    // setText does not run a validator, so even "abc" or an empty string reaches the row's own
    // parsing.
    row->field()->setText(QString::fromUtf8(text));
    // QLineEdit does not emit this for setText; it normally follows Return or loss of focus.
    // Without the manual emit the row would never be told that the edit is complete.
    emit row->field()->editingFinished();
}

QString numberText(QWidget* card, const char* title) {
    auto* row = rowTitled<InspectorNumberRow>(card, QString::fromUtf8(title));
    return row ? row->field()->text() : QStringLiteral("<no row>");
}

// Picks the item by its exact text and triggers its action without opening the menu, so no popup
// has to run during the test.
void chooseMenu(QWidget* card, const char* title, const QString& itemTitle) {
    auto* row = rowTitled<InspectorMenuRow>(card, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    for (QAction* action : row->menu()->actions()) {
        if (action->text() == itemTitle) {
            action->trigger();
            // Leaving right after the trigger keeps the loop off the other actions, whatever the
            // handlers did to the menu.
            return;
        }
    }
    FAIL() << "no item " << itemTitle.toStdString() << " in " << title;
}

// Clicks the pill itself instead of setting an index, so the row's own handling carries the choice
// to the state.
void tapPill(QWidget* card, const char* title, const QString& pillTitle) {
    auto* row = rowTitled<InspectorChoiceRow>(card, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    for (int i = 0; i < row->pills()->count(); ++i) {
        if (row->pills()->pill(i)->text() == pillTitle) {
            row->pills()->pill(i)->click();
            return;
        }
    }
    FAIL() << "no pill " << pillTitle.toStdString() << " in " << title;
}

// This flips whatever the switch shows, so the result depends on the starting value. The overlay,
// fast start and audio copy cases expect false because those settings start on, while both smart
// optimize flags start off.
void flipSwitch(QWidget* card, const char* title) {
    auto* row = rowTitled<InspectorToggleRow>(card, QString::fromUtf8(title));
    ASSERT_NE(row, nullptr) << title;
    row->toggle()->click();
}

}  // namespace

// ---- edits: one change each, the field's rule applied ---------------------------------------

TEST(InspectorSetupCards, EveryEditChangesItsStateOnceWithTheFieldsRule) {
    // One row of the table: an edit made through the card, and a condition the fixture must meet
    // afterwards. Rows that leave shownRow null skip the check of the displayed text.
    struct Case {
        const char* mode;
        const char* what;
        std::function<void(QWidget*)> edit;
        std::function<bool(const Fixture&)> holds;
        const char* shownRow = nullptr;  // a number row that must show the stored value
        const char* shownText = nullptr;
        // The expected number of changed signals summed over the three watched states. It is 2
        // where an edit types twice.
        int changes = 1;
    };
    // Opacity is typed in percent but stored as a fraction, while scale and margin are stored as
    // percent. The same title can have different limits: the watermark opacity turns 0 into 0.1
    // and shows "10", the intro/outro opacity turns 10 into 0.2 and shows "20". Burst length 100
    // is kept as typed. The comparisons are exact, so a clamp has to store the limit itself and
    // not a nearby computed double.
    const std::vector<Case> cases = {
        {"watermarkFull", "placement", [](QWidget* c) { chooseMenu(c, "Placement", title(WatermarkPlacement::bottomRight)); },
         [](const Fixture& f) { return f.watermark.settings().appearance.placement == WatermarkPlacement::bottomRight; }},
        {"watermarkFull", "opacity 0", [](QWidget* c) { typeNumber(c, "Opacity", "0"); },
         [](const Fixture& f) { return f.watermark.settings().appearance.opacity == 0.1; }, "Opacity", "10"},
        {"watermarkFull", "opacity 150", [](QWidget* c) {
             // Typing 40 first puts the opacity below its ceiling, so clamping 150 to 1.0 is a
             // real second change even if the opacity started at 1.0.
             typeNumber(c, "Opacity", "40");
             typeNumber(c, "Opacity", "150");
         },
         [](const Fixture& f) { return f.watermark.settings().appearance.opacity == 1.0; }, "Opacity", "100", 2},
        {"watermarkFull", "scale 250", [](QWidget* c) { typeNumber(c, "Scale", "250"); },
         [](const Fixture& f) { return f.watermark.settings().appearance.scalePercent == 100; }, "Scale", "100"},
        {"watermarkFull", "smart full", [](QWidget* c) { flipSwitch(c, "Smart optimize (Full)"); },
         [](const Fixture& f) {
             // The other flag is checked as well, since the two smart optimize switches sit on
             // separate cards but write to the same settings object.
             return f.watermark.settings().fullSmartOptimizeEnabled && !f.watermark.settings().hiddenSmartOptimizeEnabled;
         }},
        {"watermarkHidden", "scale 2", [](QWidget* c) { typeNumber(c, "Scale", "2"); },
         [](const Fixture& f) { return f.watermark.settings().appearance.scalePercent == 5; }, "Scale", "5"},
        {"watermarkHidden", "bursts 2.5", [](QWidget* c) {
             // The 0 moves the count away from 3, so the next entry must register as a change of
             // its own. 2.5 then has to become 3, which rules out both truncation and rounding
             // halves to even, as either would give 2.
             typeNumber(c, "Bursts", "0");
             typeNumber(c, "Bursts", "2.5");
         },
         [](const Fixture& f) { return f.watermark.settings().hidden.occurrences == 3; }, "Bursts", "3", 2},
        {"watermarkHidden", "bursts 9", [](QWidget* c) { typeNumber(c, "Bursts", "9"); },
         [](const Fixture& f) { return f.watermark.settings().hidden.occurrences == 6; }, "Bursts", "6"},
        {"watermarkHidden", "burst length 100", [](QWidget* c) { typeNumber(c, "Burst length", "100"); },
         [](const Fixture& f) { return f.watermark.settings().hidden.burstDuration == 100; }, "Burst length", "100"},
        {"watermarkHidden", "smart hidden", [](QWidget* c) { flipSwitch(c, "Smart optimize (Hidden)"); },
         [](const Fixture& f) {
             return f.watermark.settings().hiddenSmartOptimizeEnabled && !f.watermark.settings().fullSmartOptimizeEnabled;
         }},
        {"introOutro", "overlay off", [](QWidget* c) { flipSwitch(c, "Enable overlay"); },
         [](const Fixture& f) { return !f.introOutro.settings().isEnabled; }},
        {"introOutro", "duration 30", [](QWidget* c) { typeNumber(c, "Duration", "30"); },
         [](const Fixture& f) { return f.introOutro.settings().duration == 10; }, "Duration", "10"},
        {"introOutro", "logo size", [](QWidget* c) { chooseMenu(c, "Logo size", title(IntroOutroLogoSize::large)); },
         [](const Fixture& f) { return f.introOutro.settings().size == IntroOutroLogoSize::large; }},
        {"introOutro", "position", [](QWidget* c) { chooseMenu(c, "Position", title(IntroOutroLogoPosition::center)); },
         [](const Fixture& f) { return f.introOutro.settings().position == IntroOutroLogoPosition::center; }},
        {"introOutro", "opacity 10", [](QWidget* c) { typeNumber(c, "Opacity", "10"); },
         [](const Fixture& f) { return f.introOutro.settings().opacity == 0.2; }, "Opacity", "20"},
        {"introOutro", "margin 12", [](QWidget* c) { typeNumber(c, "Margin", "12"); },
         [](const Fixture& f) { return f.introOutro.settings().marginPercent == 8; }, "Margin", "8"},
        {"introOutro", "output", [](QWidget* c) { chooseMenu(c, "Output", title(IntroOutroOutputMode::backup)); },
         [](const Fixture& f) { return f.introOutro.settings().outputMode == IntroOutroOutputMode::backup; }},
        {"optimize", "mode", [](QWidget* c) { tapPill(c, "Mode", VideoOptimizer::title(VideoOptimizer::Mode::force)); },
         [](const Fixture& f) { return f.optimize.settings().mode == VideoOptimizer::Mode::force; }},
        {"optimize", "preset", [](QWidget* c) { tapPill(c, "Quality", VideoOptimizer::title(VideoOptimizer::QualityPreset::fast)); },
         [](const Fixture& f) { return f.optimize.settings().preset == VideoOptimizer::QualityPreset::fast; }},
        {"optimize", "policy",
         [](QWidget* c) { tapPill(c, "Output", VideoOptimizer::title(VideoOptimizer::OutputPolicy::backup)); },
         [](const Fixture& f) { return f.optimize.settings().outputPolicy == VideoOptimizer::OutputPolicy::backup; }},
        {"optimize", "min size -5", [](QWidget* c) { typeNumber(c, "Min size", "-5"); },
         [](const Fixture& f) { return f.optimize.settings().minimumSizeMB == 0; }, "Min size", "0"},
        {"optimize", "min size 900", [](QWidget* c) { typeNumber(c, "Min size", "900"); },
         [](const Fixture& f) { return f.optimize.settings().minimumSizeMB == 500; }, "Min size", "500"},
        {"optimize", "bitrate 0.1", [](QWidget* c) { typeNumber(c, "Bitrate gate", "0.1"); },
         [](const Fixture& f) { return f.optimize.settings().bitrateThresholdMbps == 0.5; }, "Bitrate gate", "0.5"},
        {"optimize", "bitrate 50", [](QWidget* c) { typeNumber(c, "Bitrate gate", "50"); },
         [](const Fixture& f) { return f.optimize.settings().bitrateThresholdMbps == 30; }, "Bitrate gate", "30"},
        {"optimize", "quality 99", [](QWidget* c) { chooseMenu(c, "Minimum visual quality", QStringLiteral("99%")); },
         [](const Fixture& f) { return f.optimize.settings().minimumVisualQuality == 0.99; }},
        {"optimize", "fast start", [](QWidget* c) { flipSwitch(c, "Fast start"); },
         [](const Fixture& f) { return !f.optimize.settings().useFastStart && f.optimize.settings().allowCopyAudio; }},
        {"optimize", "copy audio", [](QWidget* c) { flipSwitch(c, "Copy AAC audio"); },
         [](const Fixture& f) { return !f.optimize.settings().allowCopyAudio && f.optimize.settings().useFastStart; }},
    };
    // Each case gets a fresh fixture and card, so no edit can lean on what an earlier case left
    // behind.
    for (const Case& c : cases) {
        // Adds the mode and the edit to any failure in this pass, since the same assertions serve
        // the whole table.
        SCOPED_TRACE(std::string(c.mode) + ": " + c.what);
        Fixture f;
        const auto card = f.card(c.mode);
        // The spies start after the card is built, so a signal sent during construction would not
        // be counted as part of the edit.
        QSignalSpy watermark(&f.watermark, &WatermarkModuleState::changed);
        QSignalSpy optimize(&f.optimize, &OptimizeModuleState::changed);
        QSignalSpy introOutro(&f.introOutro, &IntroOutroModuleState::changed);
        // This is a copy by value; a reference into the state could change along with the edit and
        // make the comparisons below meaningless.
        const WatermarkSettings watermarkBefore = f.watermark.settings();
        c.edit(card.get());
        EXPECT_TRUE(c.holds(f));
        // Adding up all three spies also catches an edit that reaches another module's state: the
        // stray signal makes the total too high.
        EXPECT_EQ(watermark.count() + optimize.count() + introOutro.count(), c.changes);
        if (c.shownRow) {
            // The field must show the stored value, not what was typed: a scale of 250 has to read
            // "100" after the commit.
            EXPECT_EQ(numberText(card.get(), c.shownRow), QString::fromUtf8(c.shownText));
        }
        // Settings the card has no row for stay as they were.
        EXPECT_EQ(f.watermark.settings().mode, watermarkBefore.mode);
        EXPECT_EQ(f.watermark.settings().appearance.marginXPercent, watermarkBefore.appearance.marginXPercent);
        EXPECT_EQ(f.watermark.settings().hidden.seed, watermarkBefore.hidden.seed);
        EXPECT_FALSE(f.introOutro.settings().quickMode);
    }
}

TEST(InspectorSetupCards, NumbersThatChangeNothingLeaveTheStateAloneAndShowTheStoredValue) {
    Fixture f;
    const auto card = f.card("watermarkFull");
    // Parks the opacity on its lower limit, so the "5" below clamps to the value already stored.
    // The spy comes after this line because this edit may itself be a change.
    typeNumber(card.get(), "Opacity", "0");  // stored as 0.1
    QSignalSpy spy(&f.watermark, &WatermarkModuleState::changed);
    // "5" is a valid number that clamps back to 0.1. "nan" and the infinities can parse as
    // doubles, so they need a refusal of their own; clamping "inf" would jump to 1.0. "abc" and
    // the empty text are no numbers at all.
    for (const char* text : {"5", "nan", "inf", "-inf", "abc", ""}) {
        typeNumber(card.get(), "Opacity", text);
        // The rejected text has to be replaced although no changed signal fires, so the row cannot
        // rely on that signal alone to refresh its field.
        EXPECT_EQ(numberText(card.get(), "Opacity"), QStringLiteral("10")) << text;
    }
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(f.watermark.settings().appearance.opacity, 0.1);
}

// ---- changes made elsewhere show in the card -------------------------------------------------

TEST(InspectorSetupCards, SettingsChangedElsewhereShowInTheCard) {
    Fixture f;
    // Both cards stand on the same watermark state, so one update has to reach the two of them.
    const auto hidden = f.card("watermarkHidden");
    const auto full = f.card("watermarkFull");
    f.watermark.updateSettings([](WatermarkSettings& s) {
        s.appearance.placement = WatermarkPlacement::centerLeft;
        s.appearance.opacity = 0.55;
        s.hidden.burstDuration = 2.5;
        s.hiddenSmartOptimizeEnabled = true;
    });
    for (QWidget* card : {hidden.get(), full.get()}) {
        EXPECT_EQ(rowTitled<InspectorMenuRow>(card, QStringLiteral("Placement"))->selectionTitle(),
                  title(WatermarkPlacement::centerLeft));
        // 0.55 * 100 is slightly above 55 in binary floating point, so the row has to round for
        // display to give a plain "55".
        EXPECT_EQ(numberText(card, "Opacity"), QStringLiteral("55"));
    }
    EXPECT_EQ(numberText(hidden.get(), "Burst length"), QStringLiteral("2.5"));
    EXPECT_TRUE(rowTitled<InspectorToggleRow>(hidden.get(), QStringLiteral("Smart optimize (Hidden)"))->isOn());
    // The update switched on only the hidden flag, so the full card's switch must not follow it.
    EXPECT_FALSE(rowTitled<InspectorToggleRow>(full.get(), QStringLiteral("Smart optimize (Full)"))->isOn());

    // A placement chosen in the hidden card is the full card's too.
    chooseMenu(hidden.get(), "Placement", title(WatermarkPlacement::topLeft));
    EXPECT_EQ(rowTitled<InspectorMenuRow>(full.get(), QStringLiteral("Placement"))->selectionTitle(),
              title(WatermarkPlacement::topLeft));

    const auto optimize = f.card("optimize");
    f.optimize.updateSettings([](VideoOptimizer::Settings& s) {
        s.minimumVisualQuality = 0.98;
        s.preset = VideoOptimizer::QualityPreset::maximum;
        s.minimumSizeMB = 12.5;
    });
    // The same row pointer is read again after the menu choice below, so the card has to update
    // this row in place and not replace it.
    auto* quality = rowTitled<InspectorMenuRow>(optimize.get(), QStringLiteral("Minimum visual quality"));
    EXPECT_EQ(quality->selectionTitle(), QStringLiteral("98%")) << "a value outside the options still shows";
    auto* preset = rowTitled<InspectorChoiceRow>(optimize.get(), QStringLiteral("Quality"));
    EXPECT_EQ(preset->pills()->pill(preset->selectedIndex())->text(),
              VideoOptimizer::title(VideoOptimizer::QualityPreset::maximum));
    EXPECT_EQ(numberText(optimize.get(), "Min size"), QStringLiteral("12.5"));
    // Choosing a listed option must still work while the current value is not one of them, and
    // must store exactly 0.97.
    chooseMenu(optimize.get(), "Minimum visual quality", QStringLiteral("97%"));
    EXPECT_EQ(f.optimize.settings().minimumVisualQuality, 0.97);
    EXPECT_EQ(quality->selectionTitle(), QStringLiteral("97%"));
}

TEST(InspectorSetupCards, RuntimeBlockFollowsTheRun) {
    Fixture f;
    const auto card = f.card("introOutro", true);
    auto* block = card->findChild<InspectorRuntimeBlock*>();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->status(), QStringLiteral("Drop videos to add intro/outro logo"));
    EXPECT_EQ(block->chipValue(), QStringLiteral("Ready"));
    EXPECT_FALSE(block->isProgressShown());
    EXPECT_FALSE(block->errorText());

    // No events are processed between these setters and the checks, so the block has to follow the
    // state synchronously.
    f.introOutro.setIsProcessing(true);
    f.introOutro.setStatusText(QStringLiteral("Processing 1/2"));
    f.introOutro.setProgress(0.424);
    EXPECT_EQ(block->status(), QStringLiteral("Processing 1/2"));
    EXPECT_EQ(block->chipValue(), QStringLiteral("Live"));
    EXPECT_TRUE(block->isProgressShown());
    // 0.424 is 42.4 percent and shows without decimals.
    EXPECT_EQ(block->percentText(), QStringLiteral("42%"));

    // In the compact column a status too long for one line is read whole on two; only a longer
    // one ends in an ellipsis.
    card->resize(264, card->sizeHint().height());
    card->show();
    QApplication::processEvents();
    f.introOutro.setStatusText(QStringLiteral("Drop videos to add intro/outro logo"));
    QApplication::processEvents();
    // Joining the lines with nothing between them loses the space at the break. Removing the
    // spaces on both sides leaves a comparison that fails only if characters were dropped. The
    // argument is a copy because remove() edits in place.
    const auto squeezed = [](QString text) { return text.remove(QLatin1Char(' ')); };
    EXPECT_EQ(squeezed(block->statusLines().join(QString())), squeezed(block->status())) << "every word shown";
    EXPECT_EQ(block->statusLines().size(), 2);
    // The long name offers no space to break at, so the text cannot fit by wrapping between words
    // alone.
    f.introOutro.setStatusText(QStringLiteral("Processing a_very_long_file_name_with_no_spaces_at_all_from_camera_two_2026.mp4 now"));
    QApplication::processEvents();
    // This is an ASSERT because back() on an empty list is undefined behavior.
    ASSERT_EQ(block->statusLines().size(), 2);
    // 0x2026 is the single ellipsis character, not three dots; the 2026 in the file name above is
    // unrelated.
    EXPECT_TRUE(block->statusLines().back().endsWith(QChar(0x2026)));

    // The chip follows the processing flag only: it returns to "Ready" even though the run ended
    // with an error, which has its own text.
    f.introOutro.setIsProcessing(false);
    f.introOutro.setErrorMessage(QStringLiteral("ffmpeg failed"));
    EXPECT_EQ(block->chipValue(), QStringLiteral("Ready"));
    EXPECT_FALSE(block->isProgressShown());
    EXPECT_EQ(block->errorText(), QStringLiteral("ffmpeg failed"));
}

TEST(InspectorSetupCards, ResultsListShowsTheFirstFourAndNothingWithoutResults) {
    Fixture f;
    const auto card = f.card("optimize");
    // Counts the headings that are not hidden. The card is never shown in this test, so
    // isVisible() would be false for every label; isHidden() looks at the label's own flag
    // instead.
    const auto headings = [&] {
        int n = 0;
        for (QLabel* label : card->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Results") && !label->isHidden()) ++n;
        return n;
    };
    EXPECT_EQ(headings(), 0);
    std::vector<VideoOptimizer::Result> stats;
    // Six results are two more than the list shows, so clip4 and clip5 fall on either side of the
    // cut.
    for (int i = 1; i <= 6; ++i) {
        VideoOptimizer::Result r;
        r.inputURL = QStringLiteral("/videos/clip%1.mp4").arg(i);
        r.outputURL = QStringLiteral("/videos/clip%1_optimized.mp4").arg(i);
        // Sizes use steps of 1024. 1,572,864,000 bytes are 1500 MB, or about 1.46 GB, shown as
        // "1.5 GB"; 524,288,000 bytes are exactly 500 MB.
        r.originalSize = 1'572'864'000;
        r.optimizedSize = 524'288'000;
        stats.push_back(r);
    }
    f.optimize.setStats(stats);
    EXPECT_EQ(headings(), 1);
    EXPECT_EQ(summaryValue(card.get(), "clip1.mp4"), QStringLiteral("1.5 GB -> 500 MB"));
    EXPECT_NE(summaryValue(card.get(), "clip4.mp4"), QStringLiteral("<no row>"));
    EXPECT_EQ(summaryValue(card.get(), "clip5.mp4"), QStringLiteral("<no row>"));
    // The lookup also finds hidden rows and no events run here, so the old rows must leave the
    // card's widget tree at once; hiding them or only scheduling their deletion would not pass.
    f.optimize.setStats({});
    EXPECT_EQ(headings(), 0);
    EXPECT_EQ(summaryValue(card.get(), "clip1.mp4"), QStringLiteral("<no row>"));

    const auto introOutro = f.card("introOutro");
    // The name with a space must come through whole. The sizes show the two formats, "1 MB"
    // without a decimal and "1.0 GB" with one, and an output larger than its input is listed the
    // same way.
    f.introOutro.setResults({IntroOutroOverlayResult(QStringLiteral("/in/a b.mov"), QStringLiteral("/in/a b_logo.mov"),
                                                     1'048'576, 1'073'741'824, 1, QStringLiteral("full-encode"),
                                                     std::nullopt, std::nullopt, 0, 0)});
    EXPECT_EQ(summaryValue(introOutro.get(), "a b.mov"), QStringLiteral("1 MB -> 1.0 GB"));
}

// ---- logo picking --------------------------------------------------------------------------

TEST(InspectorSetupCards, LogoPickSetsBothPathsAndACancelClearsThem) {
    Fixture f;
    const auto full = f.card("watermarkFull");
    const auto introOutro = f.card("introOutro");
    auto* watermarkLogo = rowTitled<InspectorSourceRow>(full.get(), QStringLiteral("Logo"));
    auto* introLogo = rowTitled<InspectorSourceRow>(introOutro.get(), QStringLiteral("Logo"));
    // With no logo chosen the rows differ: the watermark card names a built-in logo, while the
    // intro/outro card asks for an image.
    EXPECT_EQ(watermarkLogo->value(), QStringLiteral("KivoLogo"));
    EXPECT_EQ(introLogo->value(), QStringLiteral("Pick image"));

    QSignalSpy watermarkChanges(&f.watermark, &WatermarkModuleState::changed);
    // The fake gives this answer to every request until it is changed, so both clicks below
    // receive the same path.
    f.services.imagePickerAnswer = QStringLiteral("/brand/assets/mark.png");
    watermarkLogo->button()->click();
    introLogo->button()->click();
    // The path is held both in the state and in its settings, yet setting the two may send only
    // one signal. The intro/outro click must add none here.
    EXPECT_EQ(watermarkChanges.count(), 1);
    EXPECT_EQ(f.watermark.logoSourcePath(), QStringLiteral("/brand/assets/mark.png"));
    EXPECT_EQ(f.watermark.settings().logoSourcePath, QStringLiteral("/brand/assets/mark.png"));
    EXPECT_EQ(f.introOutro.settings().logoSourcePath, QStringLiteral("/brand/assets/mark.png"));
    EXPECT_EQ(watermarkLogo->value(), QStringLiteral("mark.png"));
    EXPECT_EQ(introLogo->value(), QStringLiteral("mark.png"));

    // An empty answer stands for a cancelled picker.
    f.services.imagePickerAnswer.reset();
    watermarkLogo->button()->click();
    introLogo->button()->click();
    EXPECT_EQ(f.watermark.logoSourcePath(), QString());
    // A cleared logo is an empty string in the state's accessor but an absent value in the
    // settings, so both forms are checked.
    EXPECT_FALSE(f.watermark.settings().logoSourcePath);
    EXPECT_EQ(f.introOutro.logoSourcePath(), QString());
    EXPECT_FALSE(f.introOutro.settings().logoSourcePath);
    EXPECT_EQ(watermarkLogo->value(), QStringLiteral("KivoLogo"));
    EXPECT_EQ(introLogo->value(), QStringLiteral("Pick image"));
    // Two rows clicked in two rounds make four requests, so each click opens the picker exactly
    // once.
    EXPECT_EQ(f.services.calls.count(QStringLiteral("image picker")), 4);
}

// ---- contact sheets ------------------------------------------------------------------------

TEST(InspectorContactSheetCard, ThumbKeysRoundTripWithTheirDefaults) {
    using namespace InspectorSetupKeys;
    Fixture f;
    const auto card = f.card("thumb");
    auto* slider = card->findChild<InspectorSliderRow*>();
    auto* grid = card->findChild<InspectorPresetRow*>();
    ASSERT_TRUE(slider && grid);
    EXPECT_EQ(summaryValue(card.get(), "Grid"), QStringLiteral("2x2"));
    // The underlying QSlider holds whole steps, so the fraction is compared with a tolerance.
    EXPECT_NEAR(slider->value(), 0.82, 0.001);
    EXPECT_EQ(slider->valueText(), QStringLiteral("82%"));
    EXPECT_EQ(grid->pills()->pill(grid->selectedIndex())->text(), QStringLiteral("2x2"));
    EXPECT_FALSE(f.defaults.contains(thumbGridSideCount)) << "showing the defaults writes nothing";
    EXPECT_FALSE(f.defaults.contains(thumbExportQuality));

    // The pill index is not the grid side: index 2 stores 4 here, and index 1 stores 3 in the next
    // test.
    grid->pills()->pill(2)->click();
    EXPECT_EQ(f.defaults.intValue(thumbGridSideCount), 4);
    EXPECT_EQ(summaryValue(card.get(), "Grid"), QStringLiteral("4x4"));
    EXPECT_EQ(grid->pills()->pill(grid->selectedIndex())->text(), QStringLiteral("4x4"));

    // Going to the slider's own ends avoids depending on its step size; they must map to 0.98 and
    // 0.45.
    slider->slider()->setValue(slider->slider()->maximum());
    EXPECT_DOUBLE_EQ(f.defaults.doubleValue(thumbExportQuality), 0.98);
    EXPECT_EQ(slider->valueText(), QStringLiteral("98%"));
    slider->slider()->setValue(slider->slider()->minimum());
    EXPECT_DOUBLE_EQ(f.defaults.doubleValue(thumbExportQuality), 0.45);

    // Written elsewhere: shown unclamped, and no pill for a side outside the options.
    f.defaults.setValue(thumbGridSideCount, 7);
    f.defaults.setValue(thumbExportQuality, 0.6);
    // A write to the store may reach the card only through the event loop, so the test polls
    // instead of checking right away as it does for the module states.
    ASSERT_TRUE(test::processEventsUntil([&] { return summaryValue(card.get(), "Grid") == QStringLiteral("7x7"); }));
    ASSERT_TRUE(test::processEventsUntil([&] { return slider->valueText() == QStringLiteral("60%"); }));
    // -1 means that no pill is selected, since 7 is not an offered side.
    EXPECT_EQ(grid->selectedIndex(), -1);
    EXPECT_DOUBLE_EQ(f.defaults.doubleValue(thumbExportQuality), 0.6) << "showing a stored value does not rewrite it";
}

TEST(InspectorContactSheetCard, FaceFindSharesTheThumbKeysAndThumbNamesTheProfile) {
    namespace Base = VideoContactSheetExporterBase;
    Fixture f;
    const auto face = f.card("faceFind");
    EXPECT_EQ(cardTitle(face.get()), QStringLiteral("Face Find inspector"));
    EXPECT_EQ(summaryValue(face.get(), "Mode"), QStringLiteral("Face Find"));
    // This text is expected before any grid pill is clicked, while the thumb card starts at 2x2,
    // so it is not a readout of the shared grid key.
    EXPECT_EQ(summaryValue(face.get(), "Preset"), QStringLiteral("Face-first 3x3"));
    face->findChild<InspectorPresetRow*>()->pills()->pill(1)->click();
    EXPECT_EQ(f.defaults.intValue(InspectorSetupKeys::thumbGridSideCount), 3);

    // The selection profile lives in the process-wide store and not in the fixture's, so changes
    // made here would outlast this test.
    UserDefaults& standard = UserDefaults::standard();
    const QString profileKey = QString::fromLatin1(Base::selectionProfileKey);
    const QString presetKey = QString::fromLatin1(Base::adultModePresetKey);
    // The restorers must exist before the first write below. As scoped objects they also run when
    // a failure ends the test early.
    Base::StoredValueRestorer restoreProfile(profileKey);
    Base::StoredValueRestorer restorePreset(presetKey);
    struct Case {
        const char* stored;  // nullptr: absent
        const char* expected;
    };
    // An absent and an unknown profile both fall back to "Thumb".
    for (const Case& c : {Case{nullptr, "Thumb"}, Case{"nonsense", "Thumb"}, Case{"face", "Face"},
                          Case{"adult", "Adult / Showcase"}}) {
        if (c.stored) standard.setValue(profileKey, QString::fromUtf8(c.stored));
        else standard.remove(profileKey);
        // Clearing the preset on every pass makes "Showcase" the default under test and not a
        // value already stored on the machine.
        standard.remove(presetKey);
        // The card is built after the store is set, so this checks what a new card reads and not
        // whether an open one updates.
        const auto thumb = f.card("thumb");
        EXPECT_EQ(summaryValue(thumb.get(), "Preset"), QString::fromUtf8(c.expected)) << (c.stored ? c.stored : "absent");
    }
}

TEST(InspectorSetupCards, UnknownModeGetsTheJoinCard) {
    Fixture f;
    // The match is not a plain failure: an empty, an unknown and a capitalised mode each still
    // yield a complete card.
    for (const char* raw : {"", "nothing", "Join"}) {
        const auto card = f.card(raw, true);
        EXPECT_EQ(cardTitle(card.get()), QStringLiteral("Join inspector")) << raw;
        EXPECT_EQ(summaryValue(card.get(), "Safety"), QStringLiteral("Validate output before done"));
    }
}

TEST(InspectorSetupCards, EncodeCardNamesTheEncoderOfTheChosenPreset) {
    Fixture f;
    const auto card = f.card("encode");
    // Nothing has been chosen yet, so this also fixes the preset a new encode state starts with.
    EXPECT_EQ(summaryValue(card.get(), "Engine"), QStringLiteral("libx264")) << "Balanced writes H.264";
    f.encode.setPreset(VideoEncodePreset::high);
    EXPECT_EQ(summaryValue(card.get(), "Engine"), QStringLiteral("libx265"));
    // Going back to an H.264 preset shows that the row is updated in both directions while the
    // card stays open.
    f.encode.setPreset(VideoEncodePreset::fast);
    EXPECT_EQ(summaryValue(card.get(), "Engine"), QStringLiteral("libx264"));
    EXPECT_EQ(summaryValue(card.get(), "Queue"), QStringLiteral("Sequential"));
    EXPECT_EQ(summaryValue(card.get(), "Output"), QStringLiteral("MP4"));
}
