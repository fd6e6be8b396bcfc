#pragma once

// The GUI thread's turns of posted work, counted: every queued call delivered to the application
// object (MainThread::post, and so every hand-over of a run's events) is one turn. A handler reads
// the turn it runs in, so a test sees how much work one turn did without timing anything.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <functional>

namespace kivo::test {

class PostedTurns : public QObject {
public:
    PostedTurns() { QCoreApplication::instance()->installEventFilter(this); }
    ~PostedTurns() override {
        if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    }
    PostedTurns(const PostedTurns&) = delete;
    PostedTurns& operator=(const PostedTurns&) = delete;

    // The turns begun so far: the number of the one running.
    int current() const { return turns_; }
    // Called as each turn begins, before its work.
    std::function<void()> onTurn;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) {
            ++turns_;
            if (onTurn) onTurn();
        }
        return false;
    }

private:
    int turns_ = 0;
};

}  // namespace kivo::test
