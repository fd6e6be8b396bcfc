// test-label: ui
// The small building blocks and their rules: chip, selection pill, workspace scaffold, soft and
// accent buttons, the round icon button, the slider card, the spare cards, the mode switcher,
// the field look and the two sidebar widgets.

#include "Views/DesignSystem/AppModeSwitcher.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/GlassCard.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SidebarPlaceholderRow.h"
#include "Views/DesignSystem/SidebarSectionCard.h"
#include "Views/DesignSystem/VedeButtons.h"
#include "Views/DesignSystem/VedeField.h"
#include "Views/DesignSystem/VedeTheme.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// A widget of a fixed height, to place inside containers.
QWidget* block(int height) {
    auto* w = new QWidget;
    // Only the height is fixed. The width stays free, so a container can stretch the block and the
    // tests can read the width it was given.
    w->setFixedHeight(height);
    return w;
}

}  // namespace

TEST(TinyChip, EmptyTitleLeavesNoGapAndTitlesShowInCapitals) {
    EXPECT_EQ(TinyChip::shownTitle(QStringLiteral("grid")), QStringLiteral("GRID"));
    const QSizeF valueOnly = TinyChip::size(QString(), QStringLiteral("3/5"));
    const QSizeF titled = TinyChip::size(QStringLiteral("left"), QStringLiteral("3/5"));
    // 12-point insets at the sides, 8 above and below; a title adds its width and an 8-point gap.
    EXPECT_EQ(valueOnly.height(), 31);
    // Text widths are measured with the same fonts instead of being written down, since they
    // depend on the fonts installed. The title is measured as LEFT because that is how it is
    // shown.
    const double value = DesignPainting::textWidth(DesignPainting::font(12, QFont::DemiBold), QStringLiteral("3/5"));
    const double title = DesignPainting::textWidth(DesignPainting::font(10, QFont::Bold), QStringLiteral("LEFT"));
    // 24 is the two side insets of 12. Without a title neither its width nor the gap of 8 is
    // added, so an empty title leaves no blank space before the value.
    EXPECT_NEAR(valueOnly.width(), 24 + value, 1);
    EXPECT_NEAR(titled.width(), 24 + value + title + 8, 1);
    TinyChipView chip(QString(), QStringLiteral("3/5"));
    EXPECT_EQ(chip.sizeHint(), valueOnly.toSize());
}

TEST(SelectionPill, FullWidthScaleAndPress) {
    EXPECT_DOUBLE_EQ(SelectionPill::scale(true), 1.0);
    EXPECT_DOUBLE_EQ(SelectionPill::scale(false), 0.985);
    SelectionPill withIcon(QStringLiteral("Fast"), QStringLiteral("hare"), false);
    SelectionPill plain(QStringLiteral("Fast"), QString(), false);
    // Both pills carry the same text, so its width cancels out and only the symbol's 12 and the
    // gap of 8 remain.
    EXPECT_EQ(withIcon.sizeHint().width() - plain.sizeHint().width(), 20) << "12-point symbol and 8 apart";
    EXPECT_EQ(plain.sizeHint().height(), 11 * 2 + 16);
    EXPECT_EQ(plain.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding) << "takes the full width";
    // The pill is a label: pressing only tells its owner.
    QSignalSpy clicked(&plain, &QAbstractButton::clicked);
    plain.resize(300, 38);
    plain.show();
    // The click lands 10 points from the right edge of a 300-point pill, far from its short title,
    // and halfway down its height of 38.
    QTest::mouseClick(&plain, Qt::LeftButton, {}, QPoint(290, 19));
    EXPECT_EQ(clicked.count(), 1) << "the whole rectangle is the hit area";
    // The click was reported, yet the selection has not changed: the owner has to call setSelected
    // itself.
    EXPECT_FALSE(plain.isSelected());
    plain.setSelected(true);
    EXPECT_TRUE(plain.isSelected());
}

TEST(ModuleWorkspaceScaffold, InsetsSpacingTintAndScrolling) {
    struct Case {
        double topPadding;
        int expectedTop;
    };
    for (const Case c : {Case{12, 12}, Case{0, 0}, Case{18, 18}}) {
        SCOPED_TRACE(c.topPadding);
        QWidget* stage = block(200);
        QWidget* detail = block(150);
        ModuleWorkspaceScaffold scaffold(AppMode::cut, stage, detail, c.topPadding);
        scaffold.resize(600, 800);
        scaffold.show();
        // Layout requests wait in the event queue, so they are handled before any geometry is
        // read.
        QApplication::processEvents();
        // The width is 600 less 4 at each side, 592.
        EXPECT_EQ(stage->geometry(), QRect(4, c.expectedTop, 592, 200));
        // QRect::bottom() is the last row inside, one less than top plus height. With the stage at
        // 12 and 200 high it is 211, so a detail at 230 gives 230 - 211 - 1 = 18.
        EXPECT_EQ(detail->y() - stage->geometry().bottom() - 1, 18);
        EXPECT_EQ(detail->width(), 592);
        EXPECT_EQ(scaffold.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << "no indicators";
        EXPECT_EQ(scaffold.palette().color(QPalette::Highlight), KivoV2::accent(AppMode::cut));
        EXPECT_EQ(scaffold.mode(), AppMode::cut);
    }
    // Taller than the window: the content scrolls (12 below the detail).
    QWidget* stage = block(600);
    QWidget* detail = block(400);
    ModuleWorkspaceScaffold scaffold(AppMode::join, stage, detail);
    scaffold.resize(600, 500);
    scaffold.show();
    QApplication::processEvents();
    // The content is 12 + 600 + 18 + 400 + 12 = 1042 high, and 542 of it does not fit in 500. The
    // first 12 is the top padding used when the caller gives none.
    EXPECT_EQ(scaffold.verticalScrollBar()->maximum(), 12 + 600 + 18 + 400 + 12 - 500);
}

TEST(SoftPrimaryButton, HoldingDimsShrinksAndWeakensTheShadowOverAnEase) {
    // Motion time moves only when the test advances this clock, so the press can be read at exact
    // moments without waiting.
    DrivenMotionClock clock;
    SoftPrimaryButton button(QStringLiteral("Join videos"));
    button.show();
    EXPECT_EQ(button.sizeHint().height(), 38);
    EXPECT_NEAR(button.shadows().front().colour.alphaF(), 0.28, 0.005);
    QTest::mousePress(&button, Qt::LeftButton);
    // The press has begun but no time has passed, so the look has not yet moved.
    EXPECT_DOUBLE_EQ(button.pressAmount(), 0.0);
    clock.advance(90ms);
    // Halfway through the 180 ms the press is already past one half, which a steady, linear course
    // would not give.
    EXPECT_GT(button.pressAmount(), 0.5);
    clock.advance(90ms);
    EXPECT_DOUBLE_EQ(button.pressAmount(), 1.0);
    // The shadow falls from 0.28 to 0.12 when fully held. The tolerance of 0.005 is a little more
    // than one step of an 8-bit alpha, 1/255.
    EXPECT_NEAR(button.shadows().front().colour.alphaF(), 0.12, 0.005);
    QTest::mouseRelease(&button, Qt::LeftButton);
    clock.advance(180ms);
    EXPECT_DOUBLE_EQ(button.pressAmount(), 0.0);
}

TEST(IconGlassButton, RoundThirtySixPointsWithItsShadowAndAction) {
    IconGlassButton button(QStringLiteral("gearshape"));
    EXPECT_EQ(button.size(), QSize(36, 36));
    const auto shadows = button.shadows();
    ASSERT_EQ(shadows.size(), 1u);
    EXPECT_NEAR(shadows[0].colour.alphaF(), 0.28, 0.005);
    // QColor::rgb() reports an opaque alpha in its top byte, so black reads as 0xff000000; the
    // mask leaves only the three colour channels.
    EXPECT_EQ(shadows[0].colour.rgb() & 0xffffff, 0u) << "black";
    EXPECT_DOUBLE_EQ(shadows[0].radius, 10);
    EXPECT_EQ(shadows[0].offset, QPointF(0, 5));
    int pressed = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++pressed; });
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    button.setSystemImage(QStringLiteral("eye.slash"));
    EXPECT_EQ(button.systemImage(), QStringLiteral("eye.slash"));
}

TEST(VedeSliderCard, ValueWithinItsRange) {
    VedeSliderCard card(QStringLiteral("JPEG quality"), 0.4, 1.0);
    QSignalSpy changed(&card, &VedeSliderCard::valueChanged);
    card.setValue(0.82);
    // A QSlider counts in whole steps, so a value within the range is compared to 0.001, while the
    // two ends are compared exactly.
    EXPECT_NEAR(card.value(), 0.82, 0.001);
    // The number of signals for one change is left open; only the last one has to carry the final
    // value.
    ASSERT_GE(changed.count(), 1);
    EXPECT_NEAR(changed.last().at(0).toDouble(), 0.82, 0.001);
    card.setValue(3.0);
    EXPECT_DOUBLE_EQ(card.value(), 1.0) << "clamped to the range";
    card.setValue(-1.0);
    EXPECT_DOUBLE_EQ(card.value(), 0.4);
    // The text belongs to the caller: the card stands at 0.4 here and still shows 82%, so whoever
    // changes the value must set the text too.
    card.setValueText(QStringLiteral("82%"));
    const auto labels = card.findChildren<QLabel*>();
    QStringList texts;
    for (QLabel* l : labels) texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("JPEG quality")));
    EXPECT_TRUE(texts.contains(QStringLiteral("82%")));
    // A wheel turned while the pointer passes over the slider leaves the setting alone and goes on
    // to what holds the card; with the focus the slider takes it.
    card.show();
    // 0.7 is the middle of the range, so a wheel step has room to move the value either way and
    // clamping cannot hide a change.
    card.setValue(0.7);
    const double before = card.value();
    // An angle delta of 120 is one notch of an ordinary mouse wheel. sendEvent delivers it at
    // once, so the event's accepted flag can be read straight afterwards.
    QWheelEvent wheel(QPointF(5, 5), card.slider()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(card.slider(), &wheel);
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_DOUBLE_EQ(card.value(), before);
    card.activateWindow();
    card.slider()->setFocus();
    // Focus needs an active window, which not every platform grants to a test, so this half runs
    // only where the slider really received it.
    if (card.slider()->hasFocus()) {
        QWheelEvent focused(QPointF(5, 5), card.slider()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(card.slider(), &focused);
        EXPECT_NE(card.value(), before);
    }

    // Tinted with the desktop's standard blue at 0.9, not the palette blue.
    const QColor tint = card.slider()->palette().color(QPalette::Highlight);
    EXPECT_NEAR(tint.alphaF(), 0.9, 0.01);
    // rgb() leaves the alpha out, so this compares the colours themselves and not merely their
    // different strengths.
    EXPECT_NE(tint.rgb(), VedeTheme::blue().rgb());
}

TEST(SpareCards, OutlineAndShadowFollowTheirOpacitiesWithFloors) {
    struct Case {
        const char* name;
        SpareCardLook look;
        QColor fill;
        double outline, shadow, radius, offsetY;
    };
    // The expected numbers fit a factor with a floor. For glass, 0.18 x 0.48 = 0.0864 and 0.10 x
    // 2.8 = 0.28, with floors of 0.055 and 0.22. For the strip, 0.12 x 0.55 = 0.066, while 0.06 x
    // 2.5 = 0.15 lies below its floor and gives 0.16; 0.1 gives 0.25.
    const Case cases[] = {
        {"glass defaults", GlassCard::lookFor(0.18, 0.10), VedeTheme::surfacePrimary(), 0.0864, 0.28, 24, 12},
        {"glass without stroke", GlassCard::lookFor(0, 0), VedeTheme::surfacePrimary(), 0.055, 0.22, 24, 12},
        {"glass strong", GlassCard::lookFor(0.5, 0.2), VedeTheme::surfacePrimary(), 0.24, 0.56, 24, 12},
        {"strip defaults", ChromeStripCard::lookFor(0.12, 0.06), VedeTheme::surfaceSecondary(), 0.066, 0.16, 16, 8},
        {"strip without stroke", ChromeStripCard::lookFor(0, 0), VedeTheme::surfaceSecondary(), 0.05, 0.16, 16, 8},
        {"strip strong", ChromeStripCard::lookFor(0.4, 0.1), VedeTheme::surfaceSecondary(), 0.22, 0.25, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.look.fill, c.fill);
        // The opacities are plain doubles here, so the tolerance covers floating-point error only;
        // the strip's shadow further down has passed through a colour and gets a wider one.
        EXPECT_NEAR(c.look.outlineOpacity, c.outline, 1e-12);
        EXPECT_NEAR(c.look.shadowOpacity, c.shadow, 1e-12);
        EXPECT_DOUBLE_EQ(c.look.shadowRadius, c.radius);
        EXPECT_EQ(c.look.shadowOffset, QPointF(0, c.offsetY));
    }
    GlassCard glass;
    EXPECT_EQ(glass.cornerRadius(), 30);
    EXPECT_EQ(glass.contentLayout()->contentsMargins(), QMargins(20, 20, 20, 20));
    ChromeStripCard strip;
    EXPECT_EQ(strip.cornerRadius(), 24);
    EXPECT_EQ(strip.contentLayout()->contentsMargins(), QMargins(16, 16, 16, 16));
    ASSERT_EQ(strip.shadows().size(), 1u);
    EXPECT_NEAR(strip.shadows()[0].colour.alphaF(), 0.16, 0.005);
}

TEST(AccentButtons, PressedLooks) {
    const QColor accent = KivoV2::accent(AppMode::optimize);
    // The primary look takes an amount from 0 to 1, so the values between can be animated. The
    // secondary look below takes a flag and has just two states.
    const VedeButtonLook rest = VedePrimaryButton::lookFor(accent, 0);
    const VedeButtonLook held = VedePrimaryButton::lookFor(accent, 1);
    EXPECT_NEAR(rest.fill.alphaF(), 1.0, 0.005);
    EXPECT_NEAR(held.fill.alphaF(), 0.78, 0.005);
    EXPECT_NEAR(rest.shadow.alphaF(), 0.3, 0.005);
    EXPECT_NEAR(held.shadow.alphaF(), 0.12, 0.005);
    EXPECT_DOUBLE_EQ(held.scale, 0.98);
    EXPECT_EQ(rest.foreground, QColor(Qt::white));
    EXPECT_DOUBLE_EQ(rest.shadowRadius, 14);
    EXPECT_EQ(rest.shadowOffset, QPointF(0, 7));

    const VedeButtonLook quiet = VedeSecondaryButton::lookFor(accent, false);
    const VedeButtonLook pressed = VedeSecondaryButton::lookFor(accent, true);
    EXPECT_EQ(quiet.fill, VedeTheme::surfaceRaised());
    EXPECT_EQ(quiet.outline, VedeTheme::border());
    EXPECT_EQ(quiet.foreground, VedeTheme::textSecondary());
    EXPECT_NEAR(pressed.fill.alphaF(), 0.16, 0.005);
    EXPECT_NEAR(pressed.outline.alphaF(), 0.46, 0.005);
    EXPECT_EQ(pressed.foreground, VedeTheme::textPrimary());
    EXPECT_EQ(pressed.shadow.alpha(), 0) << "no shadow";
    EXPECT_DOUBLE_EQ(pressed.scale, 1.0) << "no shrink";

    // The primary one eases its press over 0.14 s; both default to the palette blue.
    DrivenMotionClock clock;
    VedePrimaryButton primary(QStringLiteral("Export"));
    EXPECT_EQ(primary.accent(), VedeTheme::blue());
    EXPECT_EQ(VedeSecondaryButton(QStringLiteral("Later")).accent(), VedeTheme::blue());
    EXPECT_EQ(primary.sizeHint().height(), 40);
    primary.show();
    QTest::mousePress(&primary, Qt::LeftButton);
    // The clock is advanced by exactly the length of the ease, in each direction, so the scale has
    // to be at its end value and not merely close to it.
    clock.advance(140ms);
    EXPECT_DOUBLE_EQ(primary.look().scale, 0.98);
    QTest::mouseRelease(&primary, Qt::LeftButton);
    clock.advance(140ms);
    EXPECT_DOUBLE_EQ(primary.look().scale, 1.0);
}

TEST(VedeField, OutlineFollowsTheCallersFocusFlag) {
    const QColor accent = KivoV2::accent(AppMode::encode);
    // The style holds the focus flag it is given and asks no widget, so both outlines can be
    // checked without a field or a window.
    const VedeFieldStyle idle{accent, false};
    const VedeFieldStyle focused{accent, true};
    EXPECT_EQ(idle.outline(), VedeTheme::border());
    EXPECT_EQ(focused.outline(), withOpacity(accent, 0.74));
    EXPECT_EQ(VedeFieldStyle().accent, VedeTheme::blue());
    EXPECT_FALSE(VedeFieldStyle().isFocused);

    QLineEdit field;
    vedeField(&field, accent, false);
    EXPECT_FALSE(field.hasFrame());
    EXPECT_EQ(field.minimumHeight(), 38);
    // The style sheet holds colours as text in the #AARRGGBB form, so the check looks for that
    // same spelling.
    EXPECT_TRUE(field.styleSheet().contains(VedeTheme::surfaceRaised().name(QColor::HexArgb)));
    field.show();
    field.setFocus();
    // Whoever owns the field must call vedeField again whenever the focus changes; the second call
    // below is what brings in the accent outline.
    EXPECT_EQ(field.styleSheet(), idle.styleSheet()) << "the look does not follow focus by itself";
    vedeField(&field, accent, true);
    EXPECT_TRUE(field.styleSheet().contains(withOpacity(accent, 0.74).name(QColor::HexArgb)));
}

TEST(AppModeSwitcher, NineTabsAndOnlyANewModeIsChosen) {
    AppModeSwitcher switcher(AppMode::cut);
    // The count comes from the list of modes and not from a written number, so the check follows
    // when a mode is added.
    ASSERT_EQ(switcher.tabs().size(), allAppModes().size());
    QStringList titles;
    for (QAbstractButton* tab : switcher.tabs()) titles << tab->text();
    EXPECT_TRUE(titles.contains(title(AppMode::faceFind)));
    EXPECT_EQ(titles.front(), title(AppMode::join));
    // The switcher gets its full preferred width and its layout is carried out first, because a
    // click without a position goes to the centre of the tab.
    switcher.resize(switcher.sizeHint().width(), 52);
    switcher.show();
    QApplication::processEvents();
    QSignalSpy chosen(&switcher, &AppModeSwitcher::selectionChanged);
    QTest::mouseClick(switcher.tabs()[1], Qt::LeftButton);  // cut, the selected one
    // Choosing the mode already shown sends no signal, so a listener hears only of real changes.
    EXPECT_EQ(chosen.count(), 0);
    QTest::mouseClick(switcher.tabs()[3], Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).value<AppMode>(), AppMode::faceFind);
    EXPECT_EQ(switcher.selection(), AppMode::faceFind);
    for (QAbstractButton* tab : switcher.tabs()) {
        // Symbol names such as eye.slash contain a dot, so a dot in a tooltip would mean that a
        // symbol's name is shown in place of words.
        EXPECT_FALSE(tab->toolTip().contains(QLatin1Char('.'))) << "no symbol names: " << tab->toolTip().toStdString();
    }
}

TEST(SidebarWidgets, SectionCardAndPlaceholderRow) {
    SidebarSectionCard card(QStringLiteral("Recent"));
    EXPECT_EQ(card.titleLabel()->text(), QStringLiteral("RECENT"));
    EXPECT_EQ(card.contentLayout()->spacing(), 6);
    // Adding a widget to an installed layout makes the layout's widget its parent, so the card
    // deletes this row; the one below lives on the stack instead.
    card.contentLayout()->addWidget(new SidebarPlaceholderRow(QStringLiteral("History"), QStringLiteral("film")));
    EXPECT_EQ(card.contentLayout()->count(), 1);

    SidebarPlaceholderRow row(QStringLiteral("History"), QStringLiteral("film"));
    // Taking 10 above and 10 below from 38 leaves 18 for the row's content.
    EXPECT_EQ(row.sizeHint().height(), 38) << "10 above and below";
    EXPECT_EQ(row.title(), QStringLiteral("History"));
    EXPECT_EQ(row.icon(), QStringLiteral("film"));
}
