/*
 * Builds the window's content once and then keeps it in step with two sources of state: the
 * selected mode in the user defaults and the chrome state. A mode change goes through
 * modeChanged(), which recolours the shell and swaps the stage view when the slot differs; a
 * chrome change goes through chromeChanged(), which drives the inspector's reveal and the settings
 * sheet. Both rely on relayout(), which places the header, dock, stage, inspector and dimming by
 * hand and sets their stacking order. Drops and opened files leave through GlobalFileDrop, and
 * exports come in as notifications.
 */
#include "Views/Shell/MainShellView.h"

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/KivoVideoNotifications.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/FileDropAction.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Shell/GlobalFileDrop.h"
#include "Views/Shell/ModeDockView.h"
#include "Views/Shell/ModeStage.h"
#include "Views/Shell/SettingsPanelView.h"
#include "Views/Shell/TaskCompletionPreferences.h"
#include "Views/Shell/VisualFixtures.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

namespace kivo {

namespace {

constexpr int kSideMargin = 16;
constexpr int kTopMargin = 14;
constexpr int kBottomMargin = 16;
// The vertical gap between the header and the row below it; kRowSpacing is the horizontal gap
// between dock, stage and inspector.
constexpr int kColumnSpacing = 12;
constexpr int kRowSpacing = 14;

// An unset variable and one set to empty text both return an empty string; `present` tells them
// apart.
QString envValue(const char* name, bool* present = nullptr) {
    const QByteArray value = qgetenv(name);
    if (present) *present = qEnvironmentVariableIsSet(name);
    return QString::fromUtf8(value);
}

// Black at 0.56 over the whole window; a press hides the floating inspector. Over the dimming
// it paints the floating panel's glow: the accent at 0.18, radius 36, 10 points toward the
// leading side (the panel's own black shadow would vanish in the dimming).
class Dimming : public QWidget {
public:
    explicit Dimming(QWidget* parent, std::function<void()> onPress) : QWidget(parent), onPress_(std::move(onPress)) {}

    // `frame` is in this widget's coordinates. They match the shell's because relayout() lays the
    // dimming over the shell's whole rectangle.
    void setPanel(const QRectF& frame, double cornerRadius, const QColor& accent) {
        panel_ = frame;
        radius_ = cornerRadius;
        accent_ = accent;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), blackAt(0.56));
        // No glow is painted until setPanel() has given a frame.
        if (!panel_.isEmpty()) {
            DesignPainting::drawShadow(painter, DesignPainting::roundedRect(panel_, radius_), withOpacity(accent_, 0.18),
                                       36, QPointF(-10, 0));
        }
    }
    void mousePressEvent(QMouseEvent*) override {
        if (onPress_) onPress_();
    }

private:
    std::function<void()> onPress_;
    QRectF panel_;
    double radius_ = 0;
    QColor accent_;
};

// The logo: the KivoLogo resource in a 42-point rounded frame with a cobalt shadow.
class AppMark : public QWidget, public ShadowCasting {
public:
    explicit AppMark(QWidget* parent) : QWidget(parent), logo_(QStringLiteral(":/kivo/KivoLogo.svg")) {
        setFixedSize(42, 42);
        ShadowCasting::watch(this);
    }
    // The shadow reaches past the 42-point square, where the widget itself cannot paint, so it is
    // described here instead of drawn in paintEvent().
    std::vector<ShadowSpec> shadows() const override {
        return {{DesignPainting::roundedRect(QRectF(rect()), 13), withOpacity(KivoV2::cobalt(), 0.22), 12,
                 QPointF(0, 5)}};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Same corner radius as the shadow's outline, so the two edges match.
        painter.setClipPath(DesignPainting::roundedRect(QRectF(rect()), 13));
        logo_.render(&painter, QRectF(rect()));
    }

private:
    QSvgRenderer logo_;
};

// A 6-point mint dot.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(KivoV2::mint());
        painter.drawEllipse(QRectF(rect()));
    }
};

QString secondaryStyle() { return QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name()); }

}  // namespace

// The base is constructed before the members, so its mode is read from the `defaults` parameter;
// modeChanged() sets it again from selectedModeRaw(). The order in the body matters too:
// modeChanged(), chromeChanged() and relayout() use the header, dock, stage area, inspector,
// dimming and reveal value without null checks, so all of these must exist first.
MainShellView::MainShellView(VideoLibraryViewModel& joinModel, AppChromeState& chromeState,
                             ModuleInspectorStates& moduleStates, UserDefaults& defaults, DesktopServices& services,
                             QWidget* parent)
    : VedeBackground(selectedMode(defaults.string(selectedModeKey)), parent),
      joinModel_(joinModel),
      chrome_(chromeState),
      moduleStates_(moduleStates),
      defaults_(defaults),
      services_(services),
      stageFactory_([this](AppMode mode, QWidget* parent) {
          return ModeStage::makeView(mode, ModeViewContext{joinModel_, chrome_, moduleStates_, defaults_, services_},
                                     parent);
      }) {
    setAcceptDrops(true);
    setMinimumSize(980, 680);
    buildHeader();
    dock_ = new ModeDockView(this);
    // A pick in the dock takes the same path as a call from code, so storing and updating happen
    // in one place.
    dock_->onSelect = [this](AppMode mode) { setSelectedModeRaw(rawValue(mode)); };
    buildStage();
    buildInspector();
    dimming_ = new Dimming(this, [this] { chrome_.setInspectorVisible(false); });
    dimming_->hide();
    // Starts at its final value, so an inspector that is visible at launch does not slide in.
    inspectorReveal_ = new AnimatedValue(chrome_.isInspectorVisible() ? 1.0 : 0.0, this);
    inspectorReveal_->onChange = [this] { relayout(); };
    connect(&chrome_, &AppChromeState::changed, this, &MainShellView::chromeChanged);
    connect(&chrome_, &AppChromeState::batchRunningChanged, this, &MainShellView::updateHeaderStatus);
    connect(&joinModel_, &VideoLibraryViewModel::changed, this, &MainShellView::updateHeaderStatus);
    updateHeaderStatus();
    observeNotifications();
    // stageSlot_ is still -1 here, so this call creates the first stage view.
    modeChanged();
    chromeChanged();
}

MainShellView::~MainShellView() = default;

QString MainShellView::selectedModeRaw() const {
    // Only a missing key gives "join"; a stored empty text is returned as it is.
    return defaults_.contains(selectedModeKey) ? defaults_.string(selectedModeKey) : QStringLiteral("join");
}

void MainShellView::setSelectedModeRaw(const QString& raw) {
    // Choosing the current mode again does nothing, unless it is merely the default: picking
    // "join" with nothing stored still writes the key.
    if (raw == selectedModeRaw() && defaults_.contains(selectedModeKey)) return;
    defaults_.setValue(selectedModeKey, raw);
    modeChanged();
}

QWidget* MainShellView::inspectorColumn() const { return inspector_; }
InspectorPhase MainShellView::inspectorTab() const { return inspectorContent_->tab(); }
void MainShellView::setInspectorTab(InspectorPhase phase) { inspectorContent_->selectTab(phase); }
QWidget* MainShellView::header() const { return header_; }
QString MainShellView::headerStatusText() const { return headerStatus_->text(); }

// Reads both sources afresh, whichever signal called it, so the end of a batch does not show
// "Ready" while a join still runs.
void MainShellView::updateHeaderStatus() {
    const bool running = chrome_.isBatchRunning() || joinModel_.isProcessing();
    const QString text = running ? QStringLiteral("Running") : QStringLiteral("Ready");
    if (headerStatus_->text() != text) headerStatus_->setText(text);
}
// A child counts as visible only while its parents are, so this is false while the window itself
// is hidden.
bool MainShellView::isOverlayShown() const { return dimming_->isVisible(); }

// Follows the wanted visibility, not the animation: once the inspector is switched off, the result
// says so even while the column is still sliding out.
ShellLayout MainShellView::currentLayout() const { return ShellLayout::decide(width(), chrome_.isInspectorVisible()); }

void MainShellView::setStageFactory(StageFactory factory) {
    stageFactory_ = std::move(factory);
    // -1 matches no built slot, so modeChanged() replaces the current view with one from the new
    // factory even though the mode is the same.
    stageSlot_ = -1;
    modeChanged();
}

// --- building --------------------------------------------------------------------------------

void MainShellView::buildHeader() {
    header_ = new VedeSurface({VedeSurfaceLevel::primary, 22, 10, withOpacity(KivoV2::cobalt(), 0.2)}, this);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new AppMark(header_));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    headerTitle_ = new QLabel(header_);
    headerTitle_->setFont(DesignPainting::font(17, QFont::Bold));
    titles->addWidget(headerTitle_);
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    status->addWidget(new StatusDot(header_), 0, Qt::AlignVCenter);
    // A starting text; updateHeaderStatus() sets the real one before the constructor ends.
    headerStatus_ = new QLabel(QStringLiteral("Ready"), header_);
    headerStatus_->setFont(DesignPainting::font(11, QFont::DemiBold));
    headerStatus_->setStyleSheet(secondaryStyle());
    status->addWidget(headerStatus_);
    status->addStretch();
    titles->addLayout(status);
    row->addLayout(titles);
    row->addStretch();
    auto* folder = new IconGlassButton(QStringLiteral("folder"), header_);
    folder->setToolTip(QStringLiteral("Reveal the current working folder"));
    connect(folder, &QAbstractButton::clicked, this, &MainShellView::openWorkingFolder);
    auto* gear = new IconGlassButton(QStringLiteral("gearshape"), header_);
    gear->setToolTip(QStringLiteral("Open app settings"));
    // Only the flag changes here; updateSettingsSheet() creates the panel in response.
    connect(gear, &QAbstractButton::clicked, this, [this] { chrome_.setShowingSettings(true); });
    // Icon and tooltip depend on the inspector's visibility and are set in chromeChanged().
    eyeButton_ = new IconGlassButton(QStringLiteral("eye"), header_);
    connect(eyeButton_, &QAbstractButton::clicked, this, [this] { chrome_.toggleInspectorVisible(); });
    row->addWidget(folder);
    row->addWidget(gear);
    row->addWidget(eyeButton_);
    auto* holder = new QWidget(header_);
    // Keeps the row at least 48 high. The header's size hint follows from it, and relayout()
    // places everything below by that hint.
    holder->setMinimumHeight(48);
    holder->setLayout(row);
    header_->contentLayout()->addWidget(holder);
}

void MainShellView::buildStage() {
    stageArea_ = new QWidget(this);
    auto* layout = new QVBoxLayout(stageArea_);
    layout->setContentsMargins(0, 0, 0, 2);
}

void MainShellView::buildInspector() {
    inspector_ = new VedeSurface({VedeSurfaceLevel::primary, 24, 14, withOpacity(KivoV2::cobalt(), 0.18)}, this);
    inspectorContent_ = new InspectorColumn(moduleStates_, chrome_, defaults_, services_, selectedModeRaw(), inspector_);
    inspectorContent_->setCompact(currentLayout().isCompact);
    inspector_->contentLayout()->addWidget(inspectorContent_);
}

void MainShellView::observeNotifications() {
    auto& center = NotificationCenter::defaultCenter();
    // The callbacks hold a guarded pointer, so a notification that arrives after the shell is gone
    // does nothing.
    QPointer<MainShellView> self(this);
    observers_[0] = center.addObserver(KivoVideoNotifications::kivoVideoOpenFiles(), [self](const Notification&) {
        if (self) self->openVideos();
    });
    observers_[1] = center.addObserver(KivoVideoNotifications::kivoVideoDidExport(), [self](const Notification& n) {
        if (self) self->handleDidExport(n);
    });
}

// --- reactions -------------------------------------------------------------------------------

void MainShellView::modeChanged() {
    const QString raw = selectedModeRaw();
    const AppMode mode = selectedMode(raw);
    const QColor accent = KivoV2::accent(mode);
    setMode(mode);
    headerTitle_->setText(title(mode));
    header_->setBorderColor(withOpacity(accent, 0.2));
    inspector_->setBorderColor(withOpacity(accent, 0.18));
    inspectorContent_->setSelectedModeRaw(raw);
    dock_->setSelectedModeRaw(raw);
    // A new slot discards the old slot's view; thumb and faceFind keep theirs.
    const int slot = stageSlot(raw);
    // Between thumb and faceFind the slot stays the same: title and colours above have changed,
    // but the view and its state remain.
    if (slot != stageSlot_) {
        if (stageView_) {
            // Hiding takes the old view off the screen and out of the layout at once. Deletion
            // waits for the event loop, so a view whose own code led to this change is not
            // destroyed while that code runs.
            stageView_->hide();
            stageView_->deleteLater();
        }
        // Makes running folder scans stale. A drop scanned under generation 1 finds 2 after the
        // switch, and its files are not handed on. Because this sits inside the slot test, a
        // change between thumb and faceFind still delivers them.
        GlobalFileDrop::stageChanged();
        stageView_ = stageFactory_(mode, stageArea_);
        stageArea_->layout()->addWidget(stageView_);
        stageView_->show();
        stageSlot_ = slot;
    }
    // The floating inspector's glow takes the new accent.
    if (dimming_->isVisible()) relayout();
}

void MainShellView::chromeChanged() {
    const bool visible = chrome_.isInspectorVisible();
    eyeButton_->setSystemImage(visible ? QStringLiteral("eye") : QStringLiteral("eye.slash"));
    eyeButton_->setToolTip(visible ? QStringLiteral("Hide inspector") : QStringLiteral("Show inspector"));
    // Asks for animation only while the shell is on screen and motion is not reduced.
    inspectorReveal_->setTarget(visible ? 1.0 : 0.0, Motion::spring(0.32, 0.88), !motionReduced() && isVisible());
    updateSettingsSheet();
    // Needed besides the reveal's own callback, since the choice between inline, floating and
    // hidden also depends on the chrome state.
    relayout();
}

void MainShellView::updateSettingsSheet() {
    // settings_ doubles as the record that the sheet is open, so chrome changes that leave the
    // flag alone neither build a second panel nor close the first.
    if (chrome_.isShowingSettings() && !settings_) {
        settings_ = new SettingsPanelView(defaults_, this);
        // Dismissal goes through the chrome state, so the flag and the panel cannot disagree.
        settings_->onDismiss = [this] { chrome_.setShowingSettings(false); };
        settings_->setGeometry(rect());
        settings_->show();
        settings_->present();
    } else if (!chrome_.isShowingSettings() && settings_) {
        settings_->hide();
        // The panel's own onDismiss may still be running at this point, so it must not be deleted
        // directly. Clearing the pointer lets the next opening build a new panel.
        settings_->deleteLater();
        settings_ = nullptr;
    }
}

void MainShellView::handleDidExport(const Notification& notification) {
    // The exported path travels as the notification's object; anything but a non-empty string is
    // ignored.
    if (notification.object.typeId() != QMetaType::QString) return;
    const QString path = notification.object.toString();
    if (path.isEmpty()) return;
    chrome_.setLastExportedURL(path);
    // The export /v/out/a.mp4 stores /v/out as the working directory.
    chrome_.setLastWorkingDirectory(QFileInfo(path).absolutePath());
    TaskCompletionPreferences::handle(path, defaults_, services_);
}

void MainShellView::openWorkingFolder() {
    std::optional<QString> folder;
    if (chrome_.lastExportedURL()) {
        folder = QFileInfo(*chrome_.lastExportedURL()).absolutePath();
    } else {
        folder = chrome_.lastWorkingDirectory();
    }
    if (folder) {
        // The folder is the item to reveal, not the exported file in it.
        services_.revealInFileManager(QDir::cleanPath(*folder));
    } else {
        services_.openFolder(QDir::homePath());
    }
}

void MainShellView::openVideos() {
    // The callback captures nothing from the shell, so it may run after the shell is gone. A
    // cancelled dialog gives an empty list, which posts nothing.
    services_.chooseVideoFiles(window(), [](const QStringList& paths) { GlobalFileDrop::postOpenedFiles(paths); });
}

// Drops are taken as a copy whatever action the source proposes (a move could cost the user
// the originals); a source that cannot copy is refused.
void MainShellView::dragEnterEvent(QDragEnterEvent* event) {
    // Tests for local items, not for videos, because folders are not scanned during a drag. A lone
    // text file is therefore accepted here, and its drop later posts nothing.
    if (event->mimeData()->hasUrls() && GlobalFileDrop::acceptsDrop(event->mimeData()->urls())) {
        FileDropAction::acceptAsCopy(event);
    } else {
        event->ignore();
    }
}

void MainShellView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls() && GlobalFileDrop::acceptsDrop(event->mimeData()->urls())) {
        FileDropAction::acceptAsCopy(event);
    } else {
        event->ignore();
    }
}

bool MainShellView::handleGlobalDrop(const QMimeData* mimeData) {
    // True means the drop was accepted and its scan started, not that any video was found.
    return mimeData && mimeData->hasUrls() && GlobalFileDrop::handle(mimeData->urls());
}

void MainShellView::dropEvent(QDropEvent* event) {
    // Checked before the drop is handled, so a refused drop never starts a scan.
    if (!(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    if (handleGlobalDrop(event->mimeData())) {
        FileDropAction::acceptAsCopy(event);
    } else {
        event->ignore();
    }
}

void MainShellView::showEvent(QShowEvent* event) {
    VedeBackground::showEvent(event);
    // Show events come again each time the window is shown, but the fixtures must apply once, or
    // they would undo later changes by the user.
    if (shownOnce_) return;
    shownOnce_ = true;
    applyVisualFixtures();
}

void MainShellView::applyVisualFixtures() {
    bool hoverSet = false;
    const QString hover = envValue("KIVOVIDEO_VISUAL_DOCK_HOVER", &hoverSet);
    // Presence decides, not content: a variable set to empty text is still passed to the dock.
    if (hoverSet) {
        dock_->setForcedHoverRaw(hover);
        dock_->setHoveredMode(appModeFromRawValue(hover));
    }
    if (const auto size = VisualFixtures::windowSize(envValue("KIVOVIDEO_VISUAL_SIZE"))) {
        QPointer<MainShellView> self(this);
        // Runs 350 ms after the first show, by which time the shell may be gone, hence the guarded
        // pointer.
        QTimer::singleShot(350, this, [self, size = *size] {
            if (!self) return;
            QWidget* top = self->window();
            // The requested size is meant for the shell, so what the window adds around it is put
            // on top. A window of 1000x740 with a shell of 1000x700 adds 0x40, and a request for
            // 1280x800 resizes the window to 1280x840.
            const QSize chrome = top->size() - self->size();
            top->resize(size + chrome);
            if (QScreen* screen = top->screen()) {
                // The frame includes the title bar, and move() expects the frame's corner, so the
                // whole decorated window is centred on the free screen area.
                QRect frame = top->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                top->move(frame.topLeft());
            }
        });
    }
    if (const auto count = VisualFixtures::queueCount(envValue("KIVOVIDEO_VISUAL_QUEUE"))) {
        // Placeholders go only into an empty queue, so they never mix with items already there.
        if (joinModel_.items().empty()) joinModel_.addURLs(VisualFixtures::placeholderPaths(*count));
    }
}

// --- layout ----------------------------------------------------------------------------------

void MainShellView::resizeEvent(QResizeEvent* event) {
    VedeBackground::resizeEvent(event);
    relayout();
    if (settings_) settings_->setGeometry(rect());
}

// Computes everything anew from the size, the chrome state and the reveal value, so it can be
// called at any time and runs on each animation step.
void MainShellView::relayout() {
    const ShellLayout layout = currentLayout();
    const int w = width();
    const int h = height();
    const int columnWidth = w - 2 * kSideMargin;
    const int headerHeight = header_->sizeHint().height();
    header_->setGeometry(kSideMargin, kTopMargin, columnWidth, headerHeight);

    // With a header 68 high and a window 900 high, the row starts at 14 + 68 + 12 = 94 and is 900
    // - 94 - 16 = 790 high.
    const int rowTop = kTopMargin + headerHeight + kColumnSpacing;
    const int rowHeight = h - rowTop - kBottomMargin;
    const int dockWidth = int(ShellLayout::sidebarCollapsedWidth);
    const QSize dockSize = dock_->sizeHint();
    // Centres the dock in its column, 8 below the row's top, and cuts its height to what the row
    // has left.
    dock_->setGeometry(kSideMargin + (dockWidth - dockSize.width()) / 2, rowTop + 8, dockSize.width(),
                       std::min(dockSize.height(), rowHeight - 8));
    dock_->raise();

    const double reveal = inspectorReveal_->value();
    // The second case covers hiding on a wide window: the layout is no longer inline, but the
    // column stays and gives its space back gradually until the reveal reaches 0.
    const bool inlineShown = layout.isInline || (!chrome_.isInspectorVisible() && reveal > 0 &&
                                                 width() >= ShellLayout::inspectorBreakpoint);
    // Includes the gap, so the stage grows smoothly. For a column 320 wide at reveal 0.5 it is
    // (320 + 14) * 0.5 = 167.
    const int inlineSpace = inlineShown ? int((layout.inlineWidth + kRowSpacing) * reveal) : 0;
    const int stageLeft = kSideMargin + dockWidth + kRowSpacing;
    // The stage never goes below its minimum width. The inline inspector is placed from the
    // stage's right edge, so it is pushed right when that minimum applies.
    const int stageWidth = std::max(int(ShellLayout::minimumContentWidth), w - kSideMargin - stageLeft - inlineSpace);
    stageArea_->setGeometry(stageLeft, rowTop, stageWidth, rowHeight);

    if (inlineShown || layout.isOverlay) inspectorContent_->setCompact(layout.isCompact);
    if (inlineShown) {
        dimming_->hide();
        // The column keeps its full width while animating and slides over the window's right edge
        // as the stage shrinks, so its content is not squeezed.
        inspector_->setGeometry(stageLeft + stageWidth + kRowSpacing, rowTop, int(layout.inlineWidth), rowHeight);
        // At reveal 0 the column's left edge would be at w - 16 + 14 = w - 2, leaving a strip 2
        // wide, so it is hidden by then.
        inspector_->setVisible(reveal > 0.01);
    } else if (layout.isOverlay) {
        dimming_->setGeometry(rect());
        dimming_->show();
        // The order of the raises matters: the dock was raised above, the dimming must cover it,
        // and the inspector must come after the dimming to stay bright and clickable.
        dimming_->raise();
        const int panelWidth = int(layout.overlayWidth);
        // At reveal 0 the offset is the panel's width plus its margin, which puts its left edge
        // exactly at w, just out of sight. A panel 340 wide at 0.5 is shifted by 177.
        const int slide = int((1.0 - reveal) * (panelWidth + 14));
        inspector_->setGeometry(w - 14 - panelWidth + slide, 14, panelWidth, h - 28);
        // Must follow setGeometry(), as the glow is drawn around the inspector's current frame and
        // so moves with the slide.
        static_cast<Dimming*>(dimming_)->setPanel(QRectF(inspector_->geometry()), inspector_->style().cornerRadius,
                                                  KivoV2::accent(currentMode()));
        inspector_->show();
        inspector_->raise();
    } else {
        dimming_->hide();
        inspector_->hide();
    }
    // Last, because the raises above would otherwise put the dock or the inspector over an open
    // settings sheet.
    if (settings_) settings_->raise();
    update();
}

}  // namespace kivo
