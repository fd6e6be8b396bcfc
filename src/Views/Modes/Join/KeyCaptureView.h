#pragma once

// An invisible widget that takes the keyboard for the Join workspace's preview: the up and down
// arrows and the space bar call the closures set on it (and stop there, also when a closure is
// not set); every other key goes on to the widgets behind it as usual. It takes the focus each
// time it is shown in a window; a control that takes the focus later keeps it.

#include <QWidget>

#include <functional>

namespace kivo {

class KeyCaptureView : public QWidget {
    Q_OBJECT
public:
    explicit KeyCaptureView(QWidget* parent = nullptr);

    std::function<void()> onSpace;
    std::function<void()> onUp;
    std::function<void()> onDown;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

}  // namespace kivo
