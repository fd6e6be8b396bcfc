#pragma once

// The titled card that groups content in the inspector column: title (and optional subtitle)
// above the body, on a rounded secondary surface with a white outline at 0.12 and no shadow.

#include "Views/DesignSystem/DesignPainting.h"

#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace kivo {

struct InspectorSectionCardMetrics {
    double titleSize, subtitleSize, spacing, bodySpacing, padding, cornerRadius;
    static InspectorSectionCardMetrics forCompact(bool compact);
};

class InspectorSectionCard : public QWidget {
    Q_OBJECT
public:
    InspectorSectionCard(const QString& title, std::optional<QString> subtitle = std::nullopt, bool isCompact = false,
                         QWidget* parent = nullptr);
    // Content goes here, stretched to the full width.
    QVBoxLayout* bodyLayout() const { return body_; }
    const InspectorSectionCardMetrics& metrics() const { return metrics_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InspectorSectionCardMetrics metrics_;
    QVBoxLayout* body_;
    DesignPainting::PaintLayer background_;  // depends on the size only
};

}  // namespace kivo
