// test-label: ui
// The inspector's row widgets: what reaches the card from the user's edits, and that showing a
// value from code never comes back as an edit.

#include "Views/DesignSystem/VedeSwitch.h"
#include "Views/Inspector/InspectorRows.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace kivo;

// Drives the inspector's row widgets through their setters and through simulated clicks and
// typing, with a QSignalSpy on the signal the card would listen to. A setter must change what is
// shown and leave the spy at zero, while a user action must reach the spy with the right argument.
// The spy is therefore created before the setters run, and the counts build up within a test. The
// first test covers layout instead: the pills share one row when the width allows it and otherwise
// stack.
TEST(InspectorPillGroup, OneRowWhenThePillsFitElseOneFullWidthColumn) {
    InspectorChoiceRow row(QStringLiteral("Output"),
                           {QStringLiteral("Overwrite Original"), QStringLiteral("Create Optimized Copy"),
                            QStringLiteral("Move Original to Backup")},
                           1);
    row.show();
    InspectorPillGroup* pills = row.pills();
    // heightForWidth gives the height that belongs to this width, so the pills are laid out in the
    // space they ask for.
    pills->resize(1200, pills->heightForWidth(1200));
    EXPECT_FALSE(pills->isStacked());
    // Equal tops of the first and the last pill show that nothing wrapped onto a second line.
    EXPECT_EQ(pills->pill(0)->geometry().top(), pills->pill(2)->geometry().top());
    EXPECT_LT(pills->pill(0)->geometry().right(), pills->pill(1)->geometry().left());

    pills->resize(200, pills->heightForWidth(200));
    EXPECT_TRUE(pills->isStacked());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pills->pill(i)->geometry().width(), 200) << "pill " << i;
    EXPECT_LT(pills->pill(0)->geometry().bottom(), pills->pill(1)->geometry().top());
    // Three stacked pills need more height than one row, so the height has to be worked out from
    // the width.
    EXPECT_GT(pills->heightForWidth(200), pills->heightForWidth(1200));
}

TEST(InspectorPresetRow, ShowsSideBySideTitlesAndReportsTheTappedOptionOnly) {
    InspectorPresetRow row(QStringLiteral("Grid"), {2, 3, 4, 5}, 4);
    row.resize(320, 80);
    QSignalSpy spy(&row, &InspectorPresetRow::optionChosen);
    EXPECT_EQ(row.pills()->pill(2)->text(), QStringLiteral("4x4"));
    EXPECT_EQ(row.selectedIndex(), 2);

    // 7 is not among 2, 3, 4 and 5, so the index becomes -1 and no old pill stays selected.
    row.setSelection(7);
    EXPECT_EQ(row.selectedIndex(), -1) << "a stored value outside the options selects no pill";
    row.setSelection(3);
    EXPECT_EQ(spy.count(), 0) << "showing a value is not an edit";

    row.pills()->pill(3)->click();
    ASSERT_EQ(spy.count(), 1);
    // The signal carries the option's value, 5, and not its position, 3.
    EXPECT_EQ(spy.at(0).at(0).toInt(), 5);
    // The index is still that of the value 3 set above; it moves when the card calls setSelection.
    EXPECT_EQ(row.selectedIndex(), 1) << "the card, not the row, moves the selection";
}

TEST(InspectorMenuRow, ShowsASelectionOutsideItsItemsAndReportsTheChosenItem) {
    InspectorMenuRow row(QStringLiteral("Minimum visual quality"),
                         {QStringLiteral("95%"), QStringLiteral("97%"), QStringLiteral("99%")}, QStringLiteral("98%"));
    QSignalSpy spy(&row, &InspectorMenuRow::chosen);
    EXPECT_EQ(row.selectionTitle(), QStringLiteral("98%"));
    const QList<QAction*> actions = row.menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    for (QAction* action : actions) EXPECT_FALSE(action->isCheckable()) << "the menu marks no item";
    actions[1]->trigger();
    ASSERT_EQ(spy.count(), 1);
    // This signal carries the item's position, unlike the preset row, which sends the option's
    // value.
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    row.setSelectionTitle(QStringLiteral("97%"));
    EXPECT_EQ(spy.count(), 1);
}

TEST(InspectorNumberRow, ReportsTheTypedTextOnReturnAndNeverAValueSetFromCode) {
    InspectorNumberRow row(QStringLiteral("Opacity"), NumberRowFormat::integer, QStringLiteral("%"), 100);
    QSignalSpy spy(&row, &InspectorNumberRow::committed);
    EXPECT_EQ(row.field()->text(), QStringLiteral("100"));
    row.setValue(42.4);
    EXPECT_EQ(row.field()->text(), QStringLiteral("42"));
    EXPECT_EQ(spy.count(), 0);

    // Without selecting the old text first, the typed digits would join the "42" already in the
    // field.
    row.field()->selectAll();
    QTest::keyClicks(row.field(), QStringLiteral("150"));
    QTest::keyClick(row.field(), Qt::Key_Return);
    ASSERT_GE(spy.count(), 1);
    // The row hands on the raw text, even above 100 percent. Limiting it to the range is the work
    // of commitNumberRowText.
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("150"));

    InspectorNumberRow decimal(QStringLiteral("Burst length"), NumberRowFormat::decimal, QStringLiteral("s"), 2.24);
    EXPECT_EQ(decimal.field()->text(), QStringLiteral("2.2"));
    InspectorNumberRow bare(QStringLiteral("Bursts"), NumberRowFormat::integer, QString(), 3);
    EXPECT_TRUE(bare.suffix().isEmpty());
}

TEST(InspectorToggleAndSourceRows, ReportOnlyTheUsersPresses) {
    InspectorToggleRow toggle(QStringLiteral("Fast start"), true);
    QSignalSpy switched(&toggle, &InspectorToggleRow::switched);
    // The toggle starts on, so going off and on again makes two real changes, and neither may be
    // reported.
    toggle.setOn(false);
    toggle.setOn(true);
    EXPECT_EQ(switched.count(), 0);
    toggle.toggle()->click();
    ASSERT_EQ(switched.count(), 1);
    EXPECT_FALSE(switched.at(0).at(0).toBool());
    // The toggle flips itself on a click, whereas the preset row waits for the card.
    EXPECT_FALSE(toggle.isOn());

    InspectorSourceRow source(QStringLiteral("Logo"), QStringLiteral("KivoLogo"), QStringLiteral("Pick logo"));
    QSignalSpy activated(&source, &InspectorSourceRow::activated);
    source.setValue(QStringLiteral("mark.png"));
    EXPECT_EQ(activated.count(), 0);
    source.button()->click();
    EXPECT_EQ(activated.count(), 1);
    EXPECT_EQ(source.value(), QStringLiteral("mark.png"));
}

TEST(InspectorSliderRow, ShowingAValueDoesNotReportItBack) {
    InspectorSliderRow row(QStringLiteral("Quality"), QStringLiteral("82%"), 0.82, 0.45, 0.98);
    QSignalSpy spy(&row, &VedeSliderCard::valueChanged);
    row.display(0.6, QStringLiteral("60%"));
    EXPECT_EQ(spy.count(), 0);
    // A QSlider holds whole numbers, so a fraction may come back slightly rounded; hence the
    // tolerance.
    EXPECT_NEAR(row.value(), 0.6, 0.001);
    EXPECT_EQ(row.valueText(), QStringLiteral("60%"));
    row.slider()->setValue(row.slider()->maximum());
    ASSERT_EQ(spy.count(), 1);
    // The slider's top position has to map back to the upper limit given at construction, 0.98.
    EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), 0.98);
}
