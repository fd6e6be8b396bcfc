#pragma once

// The on/off switch: a 38 x 22 capsule track, filled with the highlight colour when on, with a
// white knob that sits at the trailing end when on. Emits clicked(bool) only for the user's
// presses; setChecked never does.

#include <QAbstractButton>

namespace kivo {

class VedeSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit VedeSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kivo
