#pragma once

// A bar of one tab per mode (all nine, Face Find included), the selected one on a raised fill.
// Pressing another tab selects its mode with a spring; pressing the selected tab does nothing.

#include "Models/AppMode.h"

#include <QWidget>

#include <vector>

class QAbstractButton;

namespace kivo {

class AppModeSwitcher : public QWidget {
    Q_OBJECT
public:
    explicit AppModeSwitcher(AppMode selection = AppMode::join, QWidget* parent = nullptr);

    AppMode selection() const { return selection_; }
    // The caller's value changed: the tabs follow without telling back.
    void setSelection(AppMode mode);
    // One tab per mode, in catalogue order.
    const std::vector<QAbstractButton*>& tabs() const { return tabs_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A press on a tab other than the selected one.
    void selectionChanged(AppMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void choose(AppMode mode, bool animated);

    AppMode selection_;
    std::vector<QAbstractButton*> tabs_;
};

}  // namespace kivo
