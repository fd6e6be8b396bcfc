/*
 * Plays the first item of a data source in a black tool window. Set the source before calling
 * reloadData(), which asks it for the file and empties the title and the player when there is
 * none. Closing hides the window and unloads the player, but the object stays for the next
 * preview.
 */
#include "Views/Modes/Join/PreviewPanelWindow.h"

#include "Platform/Media/MediaPlayer.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/Modes/Join/RotatedPlayerView.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kivo {

PreviewPanelWindow::PreviewPanelWindow(QWidget* owner)
    : QWidget(owner, Qt::Tool), player_(new RotatedPlayerView), title_(new QLabel) {
    setWindowTitle(QStringLiteral("Preview"));
    // The window outlives a close, so its position is kept and the shared panel can be shown
    // again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    resize(860, 560);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    title_->setFont(DesignPainting::font(13, QFont::DemiBold));
    title_->setContentsMargins(12, 8, 12, 8);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    layout->addWidget(player_, 1);
    // Focus given to the player lands on this window, which handles Space and Esc.
    player_->setFocusProxy(this);
}

PreviewPanelWindow::~PreviewPanelWindow() = default;

// The slot is held by shared pointer so that copies of the provider see the same panel. It reads
// null once the panel is deleted, for instance with its owner, and the next call then makes a new
// one.
void PreviewPanelWindow::installAsSharedPanel(QWidget* owner) {
    QPointer<QWidget> window(owner ? owner->window() : nullptr);
    auto panel = std::make_shared<QPointer<PreviewPanelWindow>>();
    PreviewPanelController::shared().setPanelProvider([window, panel]() -> PreviewPanel* {
        if (!*panel) *panel = new PreviewPanelWindow(window);
        return panel->data();
    });
}

// Not owned: the source must stay valid until it is replaced or set to null, because each reload
// calls it.
void PreviewPanelWindow::setDataSource(PreviewPanelDataSource* source) { source_ = source; }

void PreviewPanelWindow::makeKeyAndOrderFront() {
    // Centred once only, so a later preview opens where the user has moved the window.
    if (!placed_ && parentWidget()) {
        // First time: over the middle of the main window.
        const QRect owner = parentWidget()->window()->frameGeometry();
        move(owner.center() - QPoint(width() / 2, height() / 2));
        placed_ = true;
    }
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}

void PreviewPanelWindow::reloadData() {
    const std::optional<QString> file =
        source_ && source_->numberOfPreviewItems() > 0 ? source_->previewItemAt(0) : std::nullopt;
    if (!file) {
        shownFile_.clear();
        title_->clear();
        player_->unload();
        return;
    }
    shownFile_ = *file;
    const QString name = QFileInfo(*file).fileName();
    setWindowTitle(name);
    title_->setText(name);
    player_->load(*file, VideoItem::Rotation::none);
    // Shown again after a close: play from where it is (or from the start after the end).
    player_->player().play();
}

void PreviewPanelWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PreviewPanelWindow::closeEvent(QCloseEvent* event) {
    // Closed: stop playing; the next preview starts the file again.
    shownFile_.clear();
    player_->unload();
    QWidget::closeEvent(event);
}

}  // namespace kivo
