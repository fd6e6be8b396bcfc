/*
 * Builds the Join screen and passes input and change signals between its widgets and the
 * controller it owns. A change of the library's draft refreshes the whole stage through syncStage,
 * while a controller change refreshes just the drop card and the panel and may open the trim
 * sheet. Keys and drags become controller calls, and dropped URLs are handed to the global drop
 * handler instead of being added here. The constructor makes every connection first and then calls
 * syncStage, which picks the stage card to show.
 */
#include "Views/Modes/Join/JoinModeView.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Join/JoinClipsStage.h"
#include "Views/Modes/Join/JoinQueuePanel.h"
#include "Views/Modes/Join/JoinTrimSheet.h"
#include "Views/Modes/Join/KeyCaptureView.h"
#include "Modes/Join/PreviewPanelController.h"
#include "Views/Shell/GlobalFileDrop.h"

#include <QBoxLayout>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QVBoxLayout>

namespace kivo {

JoinModeView::JoinModeView(VideoLibraryViewModel& library, AppChromeState& chrome, QWidget* parent)
    : QWidget(parent), controller_(std::make_unique<JoinModeController>(library, chrome)) {
    setAcceptDrops(true);
    // StrongFocus lets the screen take focus by click or Tab, which keyPressEvent needs to receive
    // keys.
    setFocusPolicy(Qt::StrongFocus);

    // Both cards share one column; syncStage shows one and hides the other, so they take the same
    // place.
    auto* stage = new QWidget;
    auto* stageColumn = new QVBoxLayout(stage);
    stageColumn->setContentsMargins(0, 0, 0, 0);
    emptyStage_ = new DropStageCard;
    clipsStage_ = new JoinClipsStage(*controller_);
    stageColumn->addWidget(emptyStage_);
    stageColumn->addWidget(clipsStage_);
    footer_ = new JoinQueuePanel(*controller_);
    scaffold_ = new ModuleWorkspaceScaffold(AppMode::join, stage, footer_);
    // Clicks anywhere on the screen leave the arrows and the space bar to the preview keys.
    scaffold_->setFocusPolicy(Qt::NoFocus);
    // The stage takes the height the panel leaves.
    if (auto* column = qobject_cast<QBoxLayout*>(scaffold_->widget()->layout())) column->setStretchFactor(stage, 1);
    stage->setMinimumHeight(320);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(scaffold_);

    // The arrows and the space bar, whatever control the pointer last touched.
    auto* keys = new KeyCaptureView(this);
    // One pixel and outside the layout, so the key catcher covers next to nothing of the screen.
    keys->setGeometry(0, 0, 1, 1);
    keys->onUp = [this] { controller_->movePreviewSelection(-1); };
    keys->onDown = [this] { controller_->movePreviewSelection(1); };
    keys->onSpace = [this] { controller_->previewSelectedClip(); };

    // The application's preview panel and the trim sheet, unless a host is set instead.
    previewHost_ = [](const QString& path) { PreviewPanelController::shared().preview(path); };
    // The library is captured by reference and must outlive this view.
    trimSheetHost_ = [&library](JoinModeView& view, const QUuid& clip, std::function<void()> done) {
        JoinTrimSheet* sheet = JoinTrimSheet::open(library, clip, &view);
        // Without a sheet nothing would ever report a close, so done runs at once; otherwise
        // trimSheetOpen_ would stay set and block later sheets.
        if (!sheet) return done();
        QObject::connect(sheet, &QObject::destroyed, &view, [done] { done(); });
    };

    connect(&library, &VideoLibraryViewModel::draftChanged, this, &JoinModeView::syncStage);
    // A new selection touches the list alone; the clips are the same.
    connect(&library, &VideoLibraryViewModel::selectedPreviewItemIDChanged, this, [this] { clipsStage_->list()->sync(); });
    connect(&library.queue(), &JoinQueueCoordinator::jobsChanged, footer_, &JoinQueuePanel::sync);
    connect(controller_.get(), &JoinModeController::changed, this, [this] {
        syncDropCard();
        footer_->sync();
        const std::optional<QUuid>& trim = controller_->trimItemID();
        // The controller may report changes while the sheet is up and the trim id still set; the
        // flag keeps each of them from opening another sheet.
        if (trim && !trimSheetOpen_ && trimSheetHost_) {
            // Set before the host runs, because the host may call done right away and the flag
            // would then be left on.
            trimSheetOpen_ = true;
            trimSheetHost_(*this, *trim, [this] {
                trimSheetOpen_ = false;
                controller_->dismissTrim();
            });
        }
    });
    connect(controller_.get(), &JoinModeController::previewRequested, this, [this](const QString& path) {
        // Calling an empty std::function throws, and setPreviewHost accepts one.
        if (previewHost_) previewHost_(path);
    });
    syncStage();
}

JoinModeView::~JoinModeView() = default;

void JoinModeView::syncStage() {
    const bool hasClips = !controller_->library().items().empty();
    emptyStage_->setVisible(!hasClips);
    clipsStage_->setVisible(hasClips);
    clipsStage_->sync();
    syncDropCard();
    footer_->sync();
}

void JoinModeView::syncDropCard() {
    DropStageCardState state;
    state.icon = QStringLiteral("rectangle.stack");
    state.title = controller_->isTargeted() ? QStringLiteral("Drop to add") : QStringLiteral("Drop videos");
    state.subtitle = QStringLiteral("Auto-sort by name, then drag to tune.");
    state.chips = {QStringLiteral("Smart sort"), QStringLiteral("Drag reorder"), QStringLiteral("Full export")};
    state.isTargeted = controller_->isTargeted();
    state.isReceiving = controller_->isReceivingDrop();
    state.accent = KivoV2::accent(AppMode::join);
    emptyStage_->setState(state);
}

namespace {

// Shared by enter, move and drop so that all three judge a drag alike.
bool carriesFiles(const QMimeData* mime) { return mime && mime->hasUrls() && GlobalFileDrop::acceptsDrop(mime->urls()); }

}  // namespace

void JoinModeView::dragEnterEvent(QDragEnterEvent* event) {
    if (!carriesFiles(event->mimeData())) return event->ignore();
    // Files are always taken as a copy.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Set after the check, so a drag of other data does not light up the card.
    controller_->setTargeted(true);
}

void JoinModeView::dragMoveEvent(QDragMoveEvent* event) {
    if (!carriesFiles(event->mimeData())) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void JoinModeView::dragLeaveEvent(QDragLeaveEvent* event) {
    controller_->setTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void JoinModeView::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight ends here, before the check, and a
    // refused drop clears it too.
    controller_->setTargeted(false);
    if (!carriesFiles(event->mimeData())) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Folders are expanded to their videos off the GUI thread, as for a drop anywhere on the
    // window; the files arrive through the global drop, which the controller takes.
    GlobalFileDrop::handle(event->mimeData()->urls());
}

void JoinModeView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up: controller_->movePreviewSelection(-1); break;
    case Qt::Key_Down: controller_->movePreviewSelection(1); break;
    case Qt::Key_Space: controller_->previewSelectedClip(); break;
    // Returns early so that other keys are not accepted and can travel on to the parent.
    default: return QWidget::keyPressEvent(event);
    }
    event->accept();
}

}  // namespace kivo
