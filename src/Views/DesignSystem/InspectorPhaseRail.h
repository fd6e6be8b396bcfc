#pragma once

// The capsule selector over the inspector's three tabs. Pressing a segment writes the caller's
// selection; the phase the mode is really in carries a small marker dot. Its springs run even
// under reduced motion.

#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/DesignSystem/Motion.h"

#include <QColor>
#include <QWidget>

#include <vector>

namespace kivo {

class InspectorPhaseRail : public QWidget {
    Q_OBJECT
public:
    explicit InspectorPhaseRail(QWidget* parent = nullptr);

    InspectorPhase selection() const { return selection_; }
    void setSelection(InspectorPhase phase);
    InspectorPhase activePhase() const { return activePhase_; }
    void setActivePhase(InspectorPhase phase);
    // A file of the mode's last run failed: its done marker is not mint.
    void setActiveFailed(bool failed);
    bool isActiveFailed() const { return activeFailed_; }
    void setAccent(const QColor& accent);

    // The three segments' frames for a rail of `size` (4-point inset, 5 points apart, equal
    // widths), in phase order.
    static std::vector<QRectF> segmentRects(QSizeF size);
    // The marker dot of a segment: 6 x 6 at its top trailing corner, moved 2 toward the
    // leading side and 1 down.
    static QRectF markerRect(const QRectF& segment);
    // Mint for done, the danger colour for done with a failed file, else the accent.
    static QColor markerColour(InspectorPhase active, const QColor& accent, bool failed = false);

    QSize sizeHint() const override;

signals:
    // The user chose a segment (also when it was chosen already the binding is not rewritten).
    void selectionChanged(InspectorPhase phase);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    InspectorPhase selection_ = InspectorPhase::setup;
    InspectorPhase activePhase_ = InspectorPhase::setup;
    bool activeFailed_ = false;
    QColor accent_;
    AnimatedValue* selectionPosition_;
    AnimatedValue* markerPosition_;
};

}  // namespace kivo
