#pragma once

// A static sidebar row: a symbol and a title, a clock symbol at the trailing end, all in the
// secondary colour, on a faint rounded fill. It does nothing when pressed.

#include <QWidget>

namespace kivo {

class SidebarPlaceholderRow : public QWidget {
    Q_OBJECT
public:
    SidebarPlaceholderRow(QString title, QString icon, QWidget* parent = nullptr);
    const QString& title() const { return title_; }
    const QString& icon() const { return icon_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString icon_;
};

}  // namespace kivo
