/*
 * Builds two cards out of shared pieces: a disclosure card whose header row is one button that
 * shows or hides a body widget, and a footer that stacks a status view, a dock and an error line.
 * Both a click and an outside call change the disclosure through setExpanded, which brings the
 * hint, chevron and body into step before it emits. The footer itself passes on only the error
 * text; its status view and dock are driven through their accessors.
 */
#include "Views/Modes/Shared/BatchModeParts.h"

#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

// A plain button around a layout of labels: no face of its own.
class PlainButton : public QAbstractButton {
public:
    explicit PlainButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an override is needed even to draw
    // nothing; the child labels paint themselves.
    void paintEvent(QPaintEvent*) override {}
};

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(DesignPainting::font(size, weight));
    // HexArgb writes #AARRGGBB, so a translucent colour keeps its alpha in the style sheet.
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
    // Mouse events fall through to the button under the label, so a press on the text counts as a
    // press on the button.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

}  // namespace

SettingsDisclosureCard::SettingsDisclosureCard(const QString& title, QWidget* body, QWidget* parent)
    : VedeSurface({VedeSurfaceLevel::secondary, 24, 16, VedeTheme::border()}, parent), body_(body) {
    contentLayout()->setSpacing(14);
    toggle_ = new PlainButton(this);
    auto* row = new QHBoxLayout(toggle_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(label(title, 15, QFont::DemiBold, VedeTheme::textPrimary(), toggle_));
    hint_ = label(hintText(), 11, QFont::Medium, VedeTheme::textSecondary(), toggle_);
    titles->addWidget(hint_);
    row->addLayout(titles);
    row->addStretch();
    chevron_ = new QLabel(toggle_);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron_);
    contentLayout()->addWidget(toggle_);
    if (body_) {
        // The card becomes the body's parent and deletes it with itself. A null body is allowed
        // and leaves just the header.
        body_->setParent(this);
        contentLayout()->addWidget(body_);
    }
    connect(toggle_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
    // expanded_ is already false, so this emits nothing; it is needed to draw the first chevron
    // and to hide the body.
    setExpanded(false);
}

QString SettingsDisclosureCard::hintText() const {
    return expanded_ ? QStringLiteral("Tap to hide controls.") : QStringLiteral("Tap to show controls.");
}

void SettingsDisclosureCard::setExpanded(bool expanded) {
    // Compared before the field is overwritten. The widgets are updated even when the value is the
    // same, but the signal goes out on a real change only, so a handler that sets the same value
    // again causes no loop.
    const bool changed = expanded_ != expanded;
    expanded_ = expanded;
    hint_->setText(hintText());
    const QString symbol = expanded ? QStringLiteral("chevron.up.circle.fill") : QStringLiteral("chevron.down.circle.fill");
    chevron_->setPixmap(SymbolCatalog::icon(symbol, VedeTheme::textSecondary(), 20).pixmap(20, 20, QIcon::Normal));
    if (body_) body_->setVisible(expanded);
    if (changed) emit expandedChanged(expanded);
}

BatchFooterCard::BatchFooterCard(QueueActionDock::ItemsBinding items, QWidget* parent)
    : VedeSurface({VedeSurfaceLevel::secondary, 24, 16, VedeTheme::border()}, parent) {
    contentLayout()->setSpacing(12);
    status_ = new BatchQueueStatusView({}, this);
    dock_ = new QueueActionDock(std::move(items), this);
    error_ = new FailureLabel(12, 3, this);
    contentLayout()->addWidget(status_);
    contentLayout()->addWidget(dock_);
    contentLayout()->addWidget(error_);
}

void BatchFooterCard::setErrorMessage(const std::optional<QString>& message) {
    error_->showMessage(message);
}

}  // namespace kivo
