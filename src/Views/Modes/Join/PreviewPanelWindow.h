#pragma once

// The preview panel: a tool window of the main window that plays the file the preview panel
// controller hands it (the file as it displays, with its sound). Space or Esc closes it; a
// later preview replaces the file in the same window. Closing stops playback.

#include "Modes/Join/PreviewPanelController.h"

#include <QWidget>

class QLabel;

namespace kivo {

class RotatedPlayerView;

class PreviewPanelWindow : public QWidget, public PreviewPanel {
    Q_OBJECT
public:
    explicit PreviewPanelWindow(QWidget* owner = nullptr);
    ~PreviewPanelWindow() override;

    // Makes the shared controller drive one panel owned by `owner`'s window, made on first use.
    static void installAsSharedPanel(QWidget* owner);

    void setDataSource(PreviewPanelDataSource* source) override;
    void makeKeyAndOrderFront() override;
    void reloadData() override;

    RotatedPlayerView& playerView() { return *player_; }
    QString shownFile() const { return shownFile_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    PreviewPanelDataSource* source_ = nullptr;
    RotatedPlayerView* player_;
    QLabel* title_;
    QString shownFile_;
    bool placed_ = false;
};

}  // namespace kivo
