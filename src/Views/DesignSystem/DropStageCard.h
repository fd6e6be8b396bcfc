#pragma once

// The large card at the top of every mode's stage: an inviting empty stage while nothing is
// queued, a compact active stage once files or a detail line are reported; both show the
// batch's phase and react to a drag over the mode's drop zone with a slow halo pulse.

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/ShadowCanvas.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QStringList>
#include <QWidget>

#include <optional>

namespace kivo {

struct DropStageCardState {
    QString icon;
    QString title;
    QString subtitle;
    std::optional<QString> detail;
    QStringList chips;
    bool isTargeted = false;
    bool isReceiving = false;
    int queueCount = 0;
    bool isProcessing = false;
    QColor accent = KivoV2::cobalt();

    bool operator==(const DropStageCardState&) const = default;

    bool shouldAnimateDrop() const { return isTargeted || isReceiving; }
    SharedTaskPhase phase() const;
    // The active stage when files are queued or a detail line is given.
    bool showsActiveStage() const { return queueCount > 0 || detail.has_value(); }
    double borderOpacity() const { return shouldAnimateDrop() ? 0.42 : 0.14; }

    QString emptyHeadline() const;
    QString emptySubline() const;
    // The first three chips, none while receiving.
    QStringList shownChips() const;

    QString activeHeadline() const;
    QString activeSymbol() const;
    QString activeLine() const { return detail.value_or(title); }
    QString activeHint() const;
    QString targetSymbol() const;
    // The count badge text, none below 1.
    std::optional<QString> countBadge() const;

    static double haloAlpha(double pulsePhase);
    // Horizontal scale of receiving-rail bar i (0...6).
    static double railBarScale(int index, double pulsePhase);
    static double railBarOpacity(int index);
};

class DropStageCard : public QWidget, public ShadowCasting {
    Q_OBJECT
public:
    explicit DropStageCard(DropStageCardState state = {}, QWidget* parent = nullptr);

    const DropStageCardState& state() const { return state_; }
    void setState(DropStageCardState state);
    double pulsePhase() const { return pulse_->value(); }
    // How far the drag look (0 to 1) and the active face (0 empty, 1 active) have come in; the
    // card's height follows the face.
    double dropAmount() const { return drop_->value(); }
    double faceAmount() const { return face_->value(); }
    // How far the badge has moved from the previous phase to the current one (0 to 1).
    double phaseAmount() const { return phaseBlend_->value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    std::vector<ShadowSpec> shadows() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void paintEmptyStage(QPainter& painter, const QRectF& frame, double halo);
    void paintActiveStage(QPainter& painter, const QRectF& frame, double halo);
    void paintStageIcon(QPainter& painter, QPointF centre, double halo);
    void paintBadge(QPainter& painter, QPointF topLeft, bool trailing);
    void startPulse();
    int heightFor(double face, bool minimum) const;
    // Where the empty stage's icon sits, and the parts the pulse and the activity repaint.
    QPointF emptyIconCentre(const QRectF& frame) const;
    QRect emptyIconArea() const;
    QRect activeSymbolArea() const;
    void pulseChanged();
    // The empty stage's icon at rest (no drag): its tile, glow and symbol kept as one picture.
    void paintRestingIcon(QPainter& painter, QPointF centre);

    DropStageCardState state_;
    SharedTaskPhase previousPhase_;
    AnimatedValue* pulse_;
    AnimatedValue* activity_;    // symbol pulse of the active stage while processing
    AnimatedValue* drop_;        // the drag look
    AnimatedValue* face_;        // empty (0) to active (1)
    AnimatedValue* phaseBlend_;  // previous phase (0) to current phase (1)
    DesignPainting::PaintLayer frameLayer_;  // the card's fill and outline
    QPixmap restingIcon_;  // the tile and its glow
    QImage iconGlyph_;     // the symbol, drawn over the tile
    QString restingIconKey_;
};

}  // namespace kivo
