/*
 * Lays out the watermark screen and copies the controller's state into it on each refresh. The
 * constructor creates the labels, chips, status view and dock once; refresh then only changes
 * their text, style and visibility. Edits made in the dock travel the other way, through callbacks
 * into the controller. Unlike the screens with a shared queue footer, this one builds its own
 * panel and fills the drop card itself.
 */
#include "Views/Modes/Watermark/WatermarkModeView.h"

#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo {

namespace {

QLabel* textLabel(double size, QFont::Weight weight, const QColor& colour) {
    auto* l = new QLabel;
    l->setFont(DesignPainting::font(size, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
    return l;
}

// A capsule with a tinted fill and border: the route badge and the estimate.
void styleCapsule(QLabel* l, const QColor& colour, double fillOpacity, const QColor& text) {
    // Fill and border come from one colour and differ in opacity alone. The names written below
    // keep the alpha as #AARRGGBB: the border's 0.45 becomes 73 in hex, 115 of 255.
    QColor fill = colour;
    fill.setAlphaF(static_cast<float>(fillOpacity));
    QColor border = colour;
    border.setAlphaF(0.45f);
    const QString sheet = QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 10px; "
                                         "padding: 3px 8px")
                              .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb), border.name(QColor::HexArgb));
    // A new style sheet restyles the label: only when it changed.
    if (l->styleSheet() != sheet) l->setStyleSheet(sheet);
}

// Only the font is set here; the colours depend on the route and come from styleCapsule at each
// refresh.
QLabel* capsule() {
    auto* l = new QLabel;
    l->setFont(DesignPainting::font(10.5, QFont::Bold));
    return l;
}

// Only watermarkHidden gives the hidden mark; whatever else is passed counts as full.
WatermarkMode watermarkMode(AppMode mode) {
    return mode == AppMode::watermarkHidden ? WatermarkMode::hidden : WatermarkMode::full;
}

}  // namespace

WatermarkModeView::WatermarkModeView(AppMode mode, AppChromeState& chrome, WatermarkModuleState& module,
                                     UserDefaults& defaults, WatermarkController::Inspect inspect,
                                     WatermarkController::Render render, QWidget* parent)
    : BatchModeView(mode,
                    WatermarkController::forView(mode, chrome,
                                                 [&] {
                                                     // Both engines are moved out of the constructor's
                                                     // parameters, which are captured by reference, so
                                                     // this may run only once and only during
                                                     // construction.
                                                     return new WatermarkController(chrome, module, defaults,
                                                                                    watermarkMode(mode), std::move(inspect),
                                                                                    std::move(render));
                                                 }),
                    parent) {
    auto* panel = new VedeSurface({VedeSurfaceLevel::secondary, 24, 16, VedeTheme::border()});
    panel->contentLayout()->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    status_ = textLabel(13, QFont::DemiBold, VedeTheme::textPrimary());
    texts->addWidget(status_);
    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    secondLine_ = textLabel(11, QFont::Medium, VedeTheme::textSecondary());
    route_ = capsule();
    estimate_ = capsule();
    queueChip_ = new TinyChipView(QString(), QString());
    second->addWidget(secondLine_);
    second->addWidget(route_);
    second->addWidget(estimate_);
    second->addWidget(queueChip_);
    // Takes the spare width, so the badges stay next to the text, also when some of them are
    // hidden.
    second->addStretch(1);
    texts->addLayout(second);
    top->addLayout(texts, 1);
    percent_ = new TinyChipView(QString(), QString());
    log_ = new TinyChipView(QString(), QString());
    top->addWidget(percent_, 0, Qt::AlignVCenter);
    top->addWidget(log_, 0, Qt::AlignVCenter);
    panel->contentLayout()->addLayout(top);

    statusView_ = new BatchQueueStatusView({}, panel);
    panel->contentLayout()->addWidget(statusView_);
    // The dock's callbacks hold a guarded copy: after the controller is gone the dock reads an
    // empty list, and edits and retries do nothing.
    QPointer<WatermarkController> c(controller());
    // The first function reads the waiting files, the second writes the edited list back; the
    // controller stays the owner of the queue.
    dock_ = new QueueActionDock({[c] { return c ? c->waitingURLs() : QStringList(); },
                                 [c](const QStringList& urls) {
                                     if (c) c->setWaitingURLs(urls);
                                 }},
                                panel);
    dock_->setRetry([c](const QString& url) {
        if (c) c->retry(url);
    });
    panel->contentLayout()->addWidget(dock_);
    // The failure and its cause, as the other batch screens show it under their queue.
    error_ = new FailureLabel;
    panel->contentLayout()->addWidget(error_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The scaffold is given the panel, which was created without a parent, together with the drop
    // card.
    layout->addWidget(new ModuleWorkspaceScaffold(mode, dropCard_, panel, 0));
    // Must stay last: refresh uses the labels, chips, status view and dock without checks, and
    // those pointers have no value until they are assigned above.
    refresh();
}

WatermarkController* WatermarkModeView::controller() const {
    // Holds because the constructor passes a WatermarkController to the base; null stays null.
    return static_cast<WatermarkController*>(controller_.data());
}

void WatermarkModeView::refresh() {
    const WatermarkController* c = controller();
    // With the controller gone, the screen keeps what it showed last.
    if (!c) return;
    // The accent follows the mode in the controller's settings, not the mode this view was built
    // with.
    const QColor accent = KivoV2::accent(c->settings().mode == WatermarkMode::full ? AppMode::watermarkFull
                                                                                   : AppMode::watermarkHidden);

    DropStageCardState card;
    card.icon = QStringLiteral("seal");
    card.title = isTargeted() ? QStringLiteral("Drop to watermark") : QStringLiteral("Drop a video");
    card.subtitle = QStringLiteral("Full or hidden watermark, fast ffmpeg export.");
    card.detail = c->detailFileName();
    card.chips = {QStringLiteral("Full"), QStringLiteral("Hidden"), QStringLiteral("Smart size")};
    card.isTargeted = isTargeted();
    card.isReceiving = c->isReceivingDrop();
    card.queueCount = c->queueCount();
    card.isProcessing = c->isProcessing();
    card.accent = accent;
    showDropCard(card);

    status_->setText(c->statusText());
    secondLine_->setText(c->secondLine());
    const QColor routeColour = c->routeColor();
    route_->setText(c->routeDisplayTitle());
    styleCapsule(route_, routeColour, c->routeFillOpacity(), routeColour);
    // The badge gets its text and colours even while hidden, so it is current as soon as
    // processing starts.
    route_->setVisible(c->isProcessing());
    const std::optional<QString> estimate = c->estimateChip();
    estimate_->setText(estimate.value_or(QString()));
    styleCapsule(estimate_, routeColour, c->routeFillOpacity(), routeColour);
    // What counts is whether there is an estimate, not its length: none hides the capsule, while
    // an empty text would still show it.
    estimate_->setVisible(estimate.has_value());
    // The same rule for the chips: a missing value clears the text and hides the chip, so an old
    // percentage cannot linger.
    const auto showChip = [](TinyChipView* chip, const std::optional<QString>& text) {
        chip->setText(QString(), text.value_or(QString()));
        chip->setVisible(text.has_value());
    };
    showChip(queueChip_, c->queueChip());
    showChip(percent_, c->percentChip());
    showChip(log_, c->logChip());

    // The run's total and its smoothed progress.
    BatchQueueStatusState status = queueStatus(*c, accent);
    // These two replace the values queueStatus filled in, so they have to come after it and before
    // setState.
    status.total = c->totalCount();
    status.progress = c->runProgress();
    statusView_->setState(status);
    dock_->setAccent(accent);
    showDock(dock_, c->waitingURLs(), *c);
    error_->showMessage(c->errorMessage());
}

}  // namespace kivo
