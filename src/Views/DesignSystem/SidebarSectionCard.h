#pragma once

// A titled group of sidebar widgets: the title in capitals above a centred column of content,
// with no background of its own.

#include <QVBoxLayout>
#include <QWidget>

class QLabel;

namespace kivo {

class SidebarSectionCard : public QWidget {
    Q_OBJECT
public:
    explicit SidebarSectionCard(const QString& title, QWidget* parent = nullptr);
    // The title as shown: upper-cased.
    static QString shownTitle(const QString& title) { return title.toUpper(); }
    QLabel* titleLabel() const { return title_; }
    // Content goes here, 6 points apart, centred.
    QVBoxLayout* contentLayout() const { return content_; }

private:
    QLabel* title_;
    QVBoxLayout* content_;
};

}  // namespace kivo
