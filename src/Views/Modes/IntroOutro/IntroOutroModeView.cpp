/*
 * Shows an overlay batch below the drop card, either as a compact status line or as a list of
 * result rows. Data flows one way: refresh reads the controller, fills the drop card, chooses one
 * of the two panels and updates only that one. The helper functions at the top turn results and
 * failures into row contents, while the wording comes from IntroOutroPresenters. The results panel
 * remembers what it last showed, so repeated refreshes with the same data leave its rows alone.
 */
#include "Views/Modes/IntroOutro/IntroOutroModeView.h"

#include "Modes/IntroOutro/IntroOutroPresenters.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/Modes/Optimize/OptimizeStatusPanels.h"
#include "Views/Modes/Shared/BatchResultRow.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace kivo {

namespace {

QLabel* textLabel(double size, QFont::Weight weight, const QColor& colour) {
    auto* label = new QLabel;
    label->setFont(DesignPainting::font(size, weight));
    // QLabel draws its text in the palette's WindowText colour, so only that role is changed.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

VedeSurfaceStyle secondary(double cornerRadius, double padding) {
    VedeSurfaceStyle style;
    style.level = VedeSurfaceLevel::secondary;
    style.cornerRadius = cornerRadius;
    style.padding = padding;
    return style;
}

// The row is named after the written file, not the input.
BatchResultRowContent rowContent(const IntroOutroOverlayResult& result) {
    return {QFileInfo(result.outputURL).fileName(),
            IntroOutroPresenters::savedText(result),
            {{QStringLiteral("Orig"), IntroOutroPresenters::byteCountText(result.originalSize)},
             {QStringLiteral("Out"), IntroOutroPresenters::byteCountText(result.outputSize)},
             {QStringLiteral("Time"), IntroOutroPresenters::timeText(result.processingTime)},
             {QStringLiteral("Method"), result.method}},
            IntroOutroPresenters::codecLine(result)};
}

// A failure has no output, so the row is named after the input, has no figures, and carries the
// reason where a result has its codec line.
BatchResultRowContent failedRowContent(const IntroOutroController::Failure& failure) {
    return {QFileInfo(failure.input).fileName(), IntroOutroPresenters::failedChip(), {}, failure.reason, true};
}

}  // namespace

IntroOutroCompactPanel::IntroOutroCompactPanel(QWidget* parent) : VedeSurface(secondary(24, 16), parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    status_ = textLabel(13, QFont::DemiBold, VedeTheme::textPrimary());
    secondLine_ = new ElidedTextLine(DesignPainting::font(11, QFont::Medium), VedeTheme::textSecondary());
    texts->addWidget(status_);
    texts->addWidget(secondLine_);
    // The stretch factor gives the spare width to the texts; the progress row and the log count
    // stay at the right.
    row->addLayout(texts, 1);

    // The bar and its percentage share one widget so that setState can hide both with a single
    // call.
    progressRow_ = new QWidget;
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    bar_ = new OptimizeProgressBar;
    bar_->setFixedWidth(160);
    progress->addWidget(bar_, 0, Qt::AlignVCenter);
    percent_ = textLabel(11, QFont::DemiBold, VedeTheme::textSecondary());
    // A fixed width keeps the bar in place while the percentage grows from one digit to more.
    percent_->setFixedWidth(40);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress->addWidget(percent_);
    row->addWidget(progressRow_);

    logCount_ = new OptimizeValueChip;
    row->addWidget(logCount_);
    contentLayout()->addLayout(row);
}

// The progress values are set even while their row is hidden, so percentText() follows the
// controller whether or not a batch runs.
void IntroOutroCompactPanel::setState(const IntroOutroController& c) {
    status_->setText(c.statusText());
    secondLine_->setText(IntroOutroPresenters::compactSecondLine(c.routeText(), c.isProcessing(), c.stageText()));
    progressRow_->setVisible(c.isProcessing());
    bar_->setProgress(c.progress(), KivoV2::accent(AppMode::introOutro));
    percent_->setText(IntroOutroPresenters::percentText(c.progress()));
    logCount_->setValue(IntroOutroPresenters::logCountText(static_cast<int>(c.logs().size())));
}

QString IntroOutroCompactPanel::statusText() const { return status_->text(); }
QString IntroOutroCompactPanel::secondLine() const { return secondLine_->text(); }
QString IntroOutroCompactPanel::percentText() const { return percent_->text(); }
// isHidden looks at this row's own state; isVisible would also be false while the whole screen is
// not shown.
bool IntroOutroCompactPanel::showsProgress() const { return !progressRow_->isHidden(); }

IntroOutroResultsPanel::IntroOutroResultsPanel(QWidget* parent) : VedeSurface(secondary(30, 18), parent) {
    auto* column = contentLayout();
    column->setSpacing(14);
    column->addWidget(textLabel(15, QFont::DemiBold, VedeTheme::textPrimary()));
    // textLabel takes no text, so the title is fetched back from the layout. The cast holds only
    // while the title is the first item in the column.
    static_cast<QLabel*>(column->itemAt(0)->widget())->setText(QStringLiteral("Overlay results"));
    rows_ = new QVBoxLayout;
    rows_->setSpacing(14);
    column->addLayout(rows_);
}

void IntroOutroResultsPanel::setResults(const std::vector<IntroOutroOverlayResult>& results,
                                        const std::vector<IntroOutroController::Failure>& failures) {
    // Rebuilding would delete and recreate every row, so equal data ends here and the existing row
    // widgets live on.
    if (results == shown_ && failures == shownFailures_) return;
    shown_ = results;
    shownFailures_ = failures;
    // takeAt hands over the layout item but does not delete it or its widget, so both are deleted
    // here. The widget goes first because it is reached through the item.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Results are added before failures; rows() returns the widgets in this same order.
    for (const IntroOutroOverlayResult& result : shown_) rows_->addWidget(new BatchResultRow(rowContent(result)));
    for (const IntroOutroController::Failure& failure : shownFailures_) {
        rows_->addWidget(new BatchResultRow(failedRowContent(failure)));
    }
}

QList<BatchResultRow*> IntroOutroResultsPanel::rows() const {
    QList<BatchResultRow*> found;
    for (int i = 0; i < rows_->count(); ++i) {
        if (auto* row = qobject_cast<BatchResultRow*>(rows_->itemAt(i)->widget())) found << row;
    }
    return found;
}

IntroOutroModeView::IntroOutroModeView(IntroOutroController* controller, QWidget* parent)
    : BatchModeView(AppMode::introOutro, controller, parent) {
    results_ = new IntroOutroResultsPanel;
    compact_ = new IntroOutroCompactPanel;

    auto* stage = new QWidget;
    auto* stageColumn = new QVBoxLayout(stage);
    stageColumn->setContentsMargins(0, 0, 0, 0);
    stageColumn->addWidget(dropCard_);

    buildResultsScaffold(stage, results_, compact_);

    // Called before the first drawing so that anything it changes in the controller is already on
    // screen.
    controller->viewAppeared();
    refreshNow();
}

IntroOutroController* IntroOutroModeView::controller() const {
    return static_cast<IntroOutroController*>(controller_.data());
}

void IntroOutroModeView::refresh() {
    const IntroOutroController* c = controller();
    if (!c) return;

    DropStageCardState card;
    card.icon = QStringLiteral("sparkles.tv");
    card.title = IntroOutroPresenters::dropCardTitle(isTargeted());
    card.subtitle = QStringLiteral("Fast intro and outro overlay with segment copy when safe.");
    card.detail = IntroOutroPresenters::dropCardDetail(c->inputURLs());
    card.chips = IntroOutroPresenters::dropCardChips(c->settings());
    card.isTargeted = isTargeted();
    card.isReceiving = c->isReceivingDrop();
    card.queueCount = c->queueCount();
    card.isProcessing = c->isProcessing();
    card.accent = KivoV2::accent(AppMode::introOutro);
    showDropCard(card);

    // A batch's end shows what it wrote and which files failed, and why.
    const bool showsResults = !c->results().empty() || (!c->isProcessing() && !c->failures().empty());
    // Exactly one panel is visible. While a batch runs with one failure and no result, the compact
    // panel stays so the progress can be seen; when the batch ends, the same failure brings up the
    // results panel. A single result shows that panel even during the batch.
    results_->setVisible(showsResults);
    compact_->setVisible(!showsResults);
    if (showsResults) {
        // The hidden panel keeps its old content and is brought up to date when it is next chosen.
        results_->setResults(c->results(), c->failures());
    } else {
        compact_->setState(*c);
    }
}

}  // namespace kivo
