#pragma once

// Pieces the batch mode screens share: the collapsible settings card ("<Mode> settings", "Tap to
// show controls.") and the footer card with the batch status, the queue dock and the red error
// line. They show what they are given and keep no state of the mode.

#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/WrappedTextLines.h"

#include <QString>

#include <optional>

class QLabel;

namespace kivo {

class SettingsDisclosureCard : public VedeSurface {
    Q_OBJECT
public:
    // A secondary surface, corner radius 24, padding 16; `body` shows only while expanded.
    SettingsDisclosureCard(const QString& title, QWidget* body, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    QAbstractButton* toggleButton() const { return toggle_; }
    // "Tap to hide controls." / "Tap to show controls."
    QString hintText() const;

signals:
    void expandedChanged(bool expanded);

private:
    QAbstractButton* toggle_;
    QLabel* hint_;
    QLabel* chevron_;
    QWidget* body_;
    bool expanded_ = false;
};

class BatchFooterCard : public VedeSurface {
    Q_OBJECT
public:
    BatchFooterCard(QueueActionDock::ItemsBinding items, QWidget* parent = nullptr);

    BatchQueueStatusView* statusView() const { return status_; }
    QueueActionDock* dock() const { return dock_; }
    QLabel* errorLabel() const { return error_; }
    // Shown only while there is a message.
    void setErrorMessage(const std::optional<QString>& message);

private:
    BatchQueueStatusView* status_;
    QueueActionDock* dock_;
    FailureLabel* error_;
};

}  // namespace kivo
