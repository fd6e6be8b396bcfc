/*
 * Shows the Cut mode: a queue with its drop card, a settings card for the cut length and a footer.
 * The length belongs to the CutController; the text field and the slider both write to it, and
 * `refresh` writes it back into the label, field and slider. The field can hold a fraction or a
 * value beyond the slider's range, so the slider is only an approximate display of it.
 */
#include "Views/Modes/Cut/CutModeView.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeField.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

QLabel* textLabel(const QString& text, double size, QFont::Weight weight, const QColor& colour) {
    auto* label = new QLabel(text);
    label->setFont(DesignPainting::font(size, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
    return label;
}

}  // namespace

// The factory moves `engine` out of the constructor's parameter, so it must run during this call
// if it runs at all, and a second run would find the engine already moved from.
CutModeView::CutModeView(AppChromeState& chrome, CutController::Engine engine, QWidget* parent)
    : BatchModeView(AppMode::cut,
                    ModeController::runningOr<CutController>(
                        AppMode::cut, chrome, [&] { return new CutController(chrome, std::move(engine)); }),
                    parent) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* lengthRow = new QHBoxLayout;
    lengthRow->addWidget(textLabel(QStringLiteral("Cut length"), 12, QFont::DemiBold, VedeTheme::textPrimary()));
    lengthRow->addStretch();
    value_ = textLabel(QString(), 12, QFont::DemiBold, VedeTheme::textSecondary());
    lengthRow->addWidget(value_);
    column->addLayout(lengthRow);

    field_ = new QLineEdit;
    vedeField(field_);
    column->addWidget(field_);
    connect(field_, &QLineEdit::editingFinished, this, &CutModeView::commitField);

    slider_ = new QSlider(Qt::Horizontal);
    slider_->setRange(1, 120);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    QPalette sliderPalette = slider_->palette();
    sliderPalette.setColor(QPalette::Highlight, withOpacity(VedeTheme::blue(), 0.9));
    slider_->setPalette(sliderPalette);
    // Connected only after setRange, which lifts the slider from its initial 0 to 1 and emits
    // valueChanged; connected earlier, that would store a length of 1 second.
    connect(slider_, &QSlider::valueChanged, this, [this](int seconds) {
        if (auto* c = controller()) c->setCutDuration(seconds);
    });
    column->addWidget(slider_);

    auto* note = textLabel(QStringLiteral("Default is 20 seconds. Every dropped video is cut from the beginning automatically."),
                           12, QFont::Medium, VedeTheme::textSecondary());
    note->setWordWrap(true);
    column->addWidget(note);
    settings_ = new SettingsDisclosureCard(QStringLiteral("Cut settings"), body);

    footer_ = makeQueueFooter(controller(), AppMode::cut);
    buildScaffold(settings_, footer_);
    // Comes last because it writes to the label, field, slider and footer made above.
    refresh();
}

// The cast holds because the constructor hands the base class a CutController. The result can be
// null, so callers check it.
CutController* CutModeView::controller() const { return static_cast<CutController*>(controller_.data()); }

void CutModeView::commitField() {
    // Any number the user's locale (or the C locale) can read; anything else keeps the last value.
    bool ok = false;
    double seconds = QLocale().toDouble(field_->text().trimmed(), &ok);
    // The user's locale goes first, so "12,5" typed under a German locale gives 12.5; the C locale
    // is tried only when that fails.
    if (!ok) seconds = QLocale::c().toDouble(field_->text().trimmed(), &ok);
    if (ok && controller()) controller()->setCutDuration(seconds);
    refresh();
}

void CutModeView::refresh() {
    const CutController* c = controller();
    if (!c) return;
    const QColor accent = KivoV2::accent(AppMode::cut);
    const double duration = c->cutDuration();

    DropStageCardState card;
    card.icon = QStringLiteral("scissors");
    card.title = isTargeted() ? QStringLiteral("Drop to auto cut") : QStringLiteral("Drop videos");
    card.subtitle = c->subtitle();
    card.detail = c->dropCardDetail();
    card.chips = c->chips();
    showQueueDropCard(card, *c, accent);

    value_->setText(QString::number(CutController::wholeSeconds(duration)) + QLatin1Char('s'));
    // The text is left alone while the field has focus, so a refresh during typing does not
    // overwrite it.
    if (!field_->hasFocus()) field_->setText(QLocale().toString(duration, 'g', 12));
    {
        // Without the blocker, showing the value would change it: a length of 12.5 puts the slider
        // at 13 and one of 300 puts it at 120, and valueChanged would store that number in the
        // controller.
        const QSignalBlocker blocker(slider_);
        slider_->setValue(static_cast<int>(std::clamp(std::round(duration), 1.0, 120.0)));
    }

    showQueueFooter(footer_, *c, accent);
}

}  // namespace kivo
