/*
 * Turns a key press into one of three closures by way of previewKeyAction() and passes keys
 * without an action on to the base class.
 */
#include "Views/Modes/Join/KeyCaptureView.h"

#include "Modes/Join/PreviewKeyRouting.h"

#include <QKeyEvent>

namespace kivo {

KeyCaptureView::KeyCaptureView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // Clicks go through to the widgets underneath, so lying over them does not block the mouse.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void KeyCaptureView::keyPressEvent(QKeyEvent* event) {
    const std::optional<PreviewKeyAction> action = previewKeyAction(event->key());
    if (!action) {
        QWidget::keyPressEvent(event);  // ignored here: the parent widgets get it
        return;
    }
    event->accept();
    // A reference to the chosen member, so the closure is not copied for each key press.
    const std::function<void()>& handler = *action == PreviewKeyAction::moveUp     ? onUp
                                           : *action == PreviewKeyAction::moveDown ? onDown
                                                                                   : onSpace;
    if (handler) handler();
}

void KeyCaptureView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (window()) setFocus(Qt::OtherFocusReason);
}

}  // namespace kivo
