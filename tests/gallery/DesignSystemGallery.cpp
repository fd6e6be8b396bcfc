// Writes a PNG of every design-system component in its key states, for looking at them side by
// side. Usage: kivo-gallery [output folder] (default: ./gallery).

#include "Views/DesignSystem/AppModeSwitcher.h"
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/GlassCard.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/InspectorSectionCard.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SidebarModuleButton.h"
#include "Views/DesignSystem/SidebarPlaceholderRow.h"
#include "Views/DesignSystem/SidebarSectionCard.h"
#include "Views/DesignSystem/VedeButtons.h"
#include "Views/DesignSystem/VedeField.h"
#include "Views/DesignSystem/VedeBackground.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/SettingsPanelView.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

using namespace kivo;

namespace {

// Renders groups of widgets offscreen, one scene after another, and writes the pictures into the
// folder held here. The main function sets this folder once, before the first scene, and save
// reads it for each picture. A scene builds its widgets on the heap, arranges them with the row,
// column and caption helpers, and hands the top widget to save, which takes ownership and destroys
// it after the grab. The settings sheet is the exception: it grabs its own canvas twice. No event
// loop runs, so pending events are processed by hand before a grab.
QString outputDir;

// Lays `content` on the mode-tinted background (which also paints the shadows) and saves it.
void save(const QString& name, QWidget* content, QSize size, AppMode mode = AppMode::join) {
    // The canvas lives on the stack and becomes the parent of the content, so the content is
    // deleted when this function returns. Callers must pass a widget made with new and must not
    // touch it, or its children, afterwards.
    VedeBackground canvas(mode);
    canvas.resize(size);
    auto* layout = new QVBoxLayout(&canvas);
    // The margins take 56 pixels from both width and height: a size of 820 by 350 leaves 764 by
    // 294 for the content.
    layout->setContentsMargins(28, 28, 28, 28);
    content->setParent(&canvas);
    layout->addWidget(content);
    // Must be set before show(). The widget then goes through the normal show, polish and layout
    // steps without a window appearing on the desktop.
    canvas.setAttribute(Qt::WA_DontShowOnScreen);
    canvas.show();
    // Lets posted layout and style events run, so that the grab sees the final geometry.
    QApplication::processEvents();
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    canvas.grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

// Stacks the widgets from top to bottom and returns a host without a parent, which the caller must
// hand on to an owner. Adding a widget to the layout makes the host its parent, so the whole
// column is freed together. The closing stretch takes up spare height, which keeps the widgets
// packed at the top.
QWidget* column(std::initializer_list<QWidget*> widgets, int spacing = 18) {
    auto* host = new QWidget;
    auto* l = new QVBoxLayout(host);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* w : widgets) l->addWidget(w);
    l->addStretch();
    return host;
}

// The horizontal counterpart of column, with the same ownership. Here the closing stretch takes up
// spare width and keeps the widgets packed to the left.
QWidget* row(std::initializer_list<QWidget*> widgets, int spacing = 18) {
    auto* host = new QWidget;
    auto* l = new QHBoxLayout(host);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* w : widgets) l->addWidget(w);
    l->addStretch();
    return host;
}

// The colour goes through a style sheet as the text from name(), which has the form #rrggbb, so
// any alpha in the theme colour is not carried over.
QLabel* caption(const QString& text) {
    auto* l = new QLabel(text);
    l->setFont(DesignPainting::font(11, QFont::DemiBold));
    l->setStyleSheet(QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name()));
    return l;
}

// Paints the theme colours in rows of five and the mode accents in one row below, at fixed
// coordinates. It has no layout and reports no size of its own, so whoever creates it must set a
// size large enough. The fifteen colours reach x 740 and their labels x 760; the labels of the
// accent row end at y 286.
class Swatches : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const std::pair<const char*, QColor> palette[] = {
            {"background", VedeTheme::background()},   {"backgroundRaised", VedeTheme::backgroundRaised()},
            {"surfacePrimary", VedeTheme::surfacePrimary()}, {"surfaceSecondary", VedeTheme::surfaceSecondary()},
            {"surfaceRaised", VedeTheme::surfaceRaised()},   {"border", VedeTheme::border()},
            {"borderStrong", VedeTheme::borderStrong()},     {"textPrimary", VedeTheme::textPrimary()},
            {"textSecondary", VedeTheme::textSecondary()},   {"textMuted", VedeTheme::textMuted()},
            {"blue", VedeTheme::blue()},                     {"cyan", VedeTheme::cyan()},
            {"mint", VedeTheme::mint()},                     {"warning", VedeTheme::warning()},
            {"danger", VedeTheme::danger()}};
        int i = 0;
        p.setFont(DesignPainting::font(10, QFont::Medium));
        for (const auto& [name, colour] : palette) {
            // The index gives column and row: textPrimary is entry 7, so column 2 and row 1, which
            // puts its tile at x 310, y 80.
            const QRectF r(10 + (i % 5) * 150, 10 + (i / 5) * 70, 130, 40);
            DesignPainting::fillRounded(p, r, 10, colour, whiteAt(0.2));
            p.setPen(VedeTheme::textSecondary());
            // The label may be 150 wide, the full column step, so a long name can run past its 130
            // pixel tile without reaching the next label.
            p.drawText(QRectF(r.left(), r.bottom() + 2, 150, 14), QString::fromLatin1(name));
            ++i;
        }
        // Counting restarts because the accents form their own single row. It begins at y 230,
        // clear of the last palette labels, which end at 206.
        i = 0;
        for (AppMode mode : allAppModes()) {
            // With a step of 83, nine tiles would end at 10 + 8 × 83 + 70 = 744, still inside the
            // 760 pixels that main reserves.
            const QRectF r(10 + i * 83, 230, 70, 40);
            DesignPainting::fillRounded(p, r, 10, KivoV2::accent(mode), whiteAt(0.2));
            p.setPen(VedeTheme::textSecondary());
            p.drawText(QRectF(r.left(), r.bottom() + 2, 83, 14), rawValue(mode));
            ++i;
        }
    }
};

// The common starting point for the drop card scenes. It is returned by value, so a scene can copy
// it and change flags without affecting the others.
DropStageCardState dropState() {
    DropStageCardState s;
    s.icon = icon(AppMode::encode);
    s.title = QStringLiteral("Drop videos to encode");
    s.subtitle = QStringLiteral("Sequential queue with hardware presets");
    s.chips = {QStringLiteral("H.264"), QStringLiteral("1080p"), QStringLiteral("8 Mbps"), QStringLiteral("fourth")};
    s.accent = KivoV2::accent(AppMode::encode);
    return s;
}

// Sets only the status text and accent. The counts, progress and flags keep the defaults of the
// struct until a scene fills them in.
BatchQueueStatusState statusState() {
    BatchQueueStatusState s;
    s.status = QStringLiteral("Encoding");
    s.accent = KivoV2::accent(AppMode::encode);
    return s;
}

// The third name is much longer than the other two, so the dock is also drawn with a row that is
// short of space.
QStringList queueItems() {
    return {QStringLiteral("/videos/holiday_001.mp4"), QStringLiteral("/videos/holiday_002.mov"),
            QStringLiteral("/videos/a_much_longer_name_of_a_clip_from_the_second_camera.mkv")};
}

}  // namespace

// Q_INIT_RESOURCE declares a function outside any namespace, so it has to be used from a function
// at global scope, not from the anonymous namespace above.
static void initResources() { Q_INIT_RESOURCE(resources); }

// Sets up the application, then draws the scenes in order. Each scene has its own block, so names
// such as idle, failed and host can be used again, and none of the widget pointers outlives the
// save call that deletes its widget.
int main(int argc, char* argv[]) {
    // Still pictures: every component shows its steady look.
    qputenv("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    QApplication app(argc, argv);
    initResources();
    // A fixed style keeps the pictures from depending on the desktop's own Qt style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Read after QApplication is built, because Qt takes its own options out of argc and argv.
    // With "-platform offscreen out", argv[1] is "out" by this point.
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
    // Creates missing parent folders too and accepts a folder that already exists, so a second run
    // writes over the earlier pictures.
    QDir().mkpath(outputDir);

    {
        auto* swatches = new Swatches;
        // Needed because the class gives the layout no size hint. The canvas below leaves 764 by
        // 294 inside its margins, just enough for this minimum.
        swatches->setMinimumSize(760, 290);
        save(QStringLiteral("palette"), swatches, {820, 350});
    }
    {
        // An empty row already holds its stretch, so surfaces added afterwards come after it and
        // sit against the right edge.
        auto* surfaces = row({});
        for (VedeSurfaceLevel level : {VedeSurfaceLevel::primary, VedeSurfaceLevel::secondary, VedeSurfaceLevel::raised}) {
            auto* s = new VedeSurface({level});
            s->setFixedSize(200, 120);
            s->contentLayout()->addWidget(caption(QStringLiteral("surface")));
            surfaces->layout()->addWidget(s);
        }
        save(QStringLiteral("surfaces"), surfaces, {760, 220});
    }
    // Drop stage card: empty, targeted, active, receiving.
    {
        DropStageCardState empty = dropState();
        DropStageCardState targeted = empty;
        targeted.isTargeted = true;
        DropStageCardState active = empty;
        active.queueCount = 3;
        active.detail = QStringLiteral("holiday_002.mov");
        active.isProcessing = true;
        // Copied from active, not from empty, so it keeps the count of 3 and the detail text. The
        // processing flag is then cleared, so the card shows receiving alone.
        DropStageCardState receiving = active;
        receiving.isReceiving = true;
        receiving.isProcessing = false;
        save(QStringLiteral("drop-card-empty"), new DropStageCard(empty), {900, 420}, AppMode::encode);
        save(QStringLiteral("drop-card-targeted"), new DropStageCard(targeted), {900, 420}, AppMode::encode);
        // The two states with a queue get a canvas of 220 instead of 420, which leaves the card
        // 164 pixels of height instead of 364.
        save(QStringLiteral("drop-card-active"), new DropStageCard(active), {900, 220}, AppMode::encode);
        save(QStringLiteral("drop-card-receiving"), new DropStageCard(receiving), {900, 220}, AppMode::encode);
    }
    // Batch status card: idle, running 3/5, completed.
    {
        BatchQueueStatusState idle = statusState();
        idle.status = QStringLiteral("Drop videos to encode");
        BatchQueueStatusState running = statusState();
        running.currentFile = QStringLiteral("holiday_003.mp4");
        running.current = 3;
        running.total = 5;
        // Read as a share of the whole queue, 0.48 fits the third of five files: two finished
        // files make 0.4 and three make 0.6.
        running.progress = 0.48;
        running.isProcessing = true;
        BatchQueueStatusState done = statusState();
        done.status = QStringLiteral("Finished");
        done.current = 15;
        done.total = 15;
        done.progress = 1;
        // Starts from the finished state, so progress stays at 1 and processing stays off. The
        // failed count must agree with the list, which has one entry.
        BatchQueueStatusState failed = done;
        failed.status = QStringLiteral("Completed with errors");
        failed.current = 3;
        failed.total = 3;
        failed.failedCount = 1;
        failed.failedFiles = {1};
        save(QStringLiteral("status-card"),
             column({caption(QStringLiteral("idle")), new BatchQueueStatusView(idle), caption(QStringLiteral("running 3/5")),
                     new BatchQueueStatusView(running), caption(QStringLiteral("completed, 15 files")),
                     new BatchQueueStatusView(done), caption(QStringLiteral("ended with 1 of 3 failed")),
                     new BatchQueueStatusView(failed)}),
             {760, 580}, AppMode::encode);
    }
    // Queue action dock: collapsed, expanded, with a failed row.
    {
        // Static, so the two lambdas can use it without a capture and it outlives this block. The
        // three docks share this one list: a change written through one binding is what the others
        // read next.
        static QStringList items = queueItems();
        QueueActionDock::ItemsBinding binding{[] { return items; }, [](const QStringList& l) { items = l; }};
        auto* collapsed = new QueueActionDock(binding);
        auto* expanded = new QueueActionDock(binding);
        expanded->setExpanded(true);
        auto* failed = new QueueActionDock(binding);
        // This path is not in the shared list; the failed row comes from this call alone, so the
        // other two docks do not show it.
        failed->setFailedItem(QStringLiteral("/videos/broken_clip.mp4"), QStringLiteral("no video track"));
        failed->setRetry([](const QString&) {});
        failed->setExpanded(true);
        save(QStringLiteral("queue-dock"),
             column({caption(QStringLiteral("collapsed")), collapsed, caption(QStringLiteral("expanded")), expanded,
                     caption(QStringLiteral("with a failed row")), failed}),
             {640, 520}, AppMode::encode);
    }
    // Dock tiles: idle, hovered, selected, magnified.
    {
        auto* idle = new SidebarModuleButton(AppMode::cut, false);
        auto* hovered = new SidebarModuleButton(AppMode::cut, false);
        // No pointer can be over a widget that is never on screen, so the hover look has to be
        // forced.
        hovered->setForceHovered(true);
        auto* selected = new SidebarModuleButton(AppMode::cut, true);
        auto* magnified = new SidebarModuleButton(AppMode::cut, true);
        // Set by hand because no dock is here to work it out; 1.12 is the value the dock gives to
        // a hovered tile.
        magnified->setMagnification(1.12);
        auto* host = new ShadowCanvas;
        auto* l = new QHBoxLayout(host);
        l->setSpacing(24);
        for (auto* b : {idle, hovered, selected, magnified}) l->addWidget(b);
        l->addStretch();
        save(QStringLiteral("dock-tiles"),
             column({caption(QStringLiteral("idle · hovered · selected · selected and magnified 1.12")), host}),
             {480, 170}, AppMode::cut);
    }
    // Phase rail per active phase, and the badges.
    {
        auto* host = column({});
        // The selection stays on setup while the active phase moves, so one rail shows both marks
        // on the same phase and the others show them apart.
        for (InspectorPhase active : allInspectorPhases()) {
            auto* rail = new InspectorPhaseRail;
            rail->setAccent(KivoV2::accent(AppMode::thumb));
            rail->setSelection(InspectorPhase::setup);
            rail->setActivePhase(active);
            rail->setFixedWidth(300);
            host->layout()->addWidget(caption(QStringLiteral("selection setup, active ") + title(active)));
            host->layout()->addWidget(rail);
        }
        save(QStringLiteral("phase-rail"), host, {380, 300}, AppMode::thumb);
    }
    // Controls and the section card.
    {
        auto* chips = row({new TinyChipView(QStringLiteral("grid"), QStringLiteral("3 × 3")),
                           new TinyChipView(QString(), QStringLiteral("value only"))},
                          8);
        auto* pills = row({new SelectionPill(QStringLiteral("Selected"), QStringLiteral("checkmark"), true),
                           new SelectionPill(QStringLiteral("Not selected"), QString(), false)},
                          8);
        auto* buttons = row({new IconGlassButton(QStringLiteral("folder")), new IconGlassButton(QStringLiteral("gearshape")),
                             new IconGlassButton(QStringLiteral("eye")), new SoftPrimaryButton(QStringLiteral("Join videos"))},
                            12);
        auto* slider = new VedeSliderCard(QStringLiteral("JPEG quality"), 0.4, 1.0);
        // On a range from 0.4 to 1.0 this puts the handle at (0.82 - 0.4) / 0.6 = 0.7 of the
        // track. The text is set separately and has to be kept in step by hand.
        slider->setValue(0.82);
        slider->setValueText(QStringLiteral("82%"));
        auto* card = new InspectorSectionCard(QStringLiteral("Contact sheet"), QStringLiteral("Grid and quality"));
        card->bodyLayout()->addWidget(caption(QStringLiteral("card body")));
        auto* compact = new InspectorSectionCard(QStringLiteral("Compact card"), std::nullopt, true);
        compact->bodyLayout()->addWidget(caption(QStringLiteral("card body")));
        auto* canvas = new ShadowCanvas;
        auto* l = new QVBoxLayout(canvas);
        l->setSpacing(16);
        // The casts give the braced list a single element type. The first three are already
        // QWidget pointers, and without the casts on the rest the type of the list could not be
        // deduced.
        for (QWidget* w : {chips, pills, buttons, static_cast<QWidget*>(slider), static_cast<QWidget*>(card),
                           static_cast<QWidget*>(compact)}) {
            l->addWidget(w);
        }
        l->addStretch();
        save(QStringLiteral("controls"), canvas, {640, 620}, AppMode::thumb);
    }
    // The spare cards, the accent buttons and the field look.
    {
        auto* glass = new GlassCard;
        glass->contentLayout()->addWidget(caption(QStringLiteral("glass card (defaults)")));
        glass->setFixedSize(260, 120);
        auto* strip = new ChromeStripCard;
        strip->contentLayout()->addWidget(caption(QStringLiteral("chrome strip card (defaults)")));
        strip->setFixedSize(260, 120);
        auto* cards = new ShadowCanvas;
        auto* cardsRow = new QHBoxLayout(cards);
        cardsRow->setContentsMargins(0, 0, 0, 20);
        cardsRow->setSpacing(28);
        cardsRow->addWidget(glass);
        cardsRow->addWidget(strip);
        cardsRow->addStretch();
        const QColor accent = KivoV2::accent(AppMode::optimize);
        auto* pressedPrimary = new VedePrimaryButton(QStringLiteral("Pressed"), accent);
        // Gives the pressed look without a click, so no clicked signal is sent.
        pressedPrimary->setDown(true);
        auto* pressedSecondary = new VedeSecondaryButton(QStringLiteral("Pressed"), accent);
        pressedSecondary->setDown(true);
        auto* buttons = new ShadowCanvas;
        auto* buttonsRow = new QHBoxLayout(buttons);
        buttonsRow->setContentsMargins(0, 0, 0, 16);
        buttonsRow->setSpacing(12);
        // Naming the list type lets the different button pointers convert to QWidget, so no casts
        // are needed. The last button is given no accent and shows its default.
        for (QWidget* w : std::initializer_list<QWidget*>{new VedePrimaryButton(QStringLiteral("Start optimizing"), accent),
                                                          pressedPrimary,
                                                          new VedeSecondaryButton(QStringLiteral("Choose folder"), accent),
                                                          pressedSecondary, new VedePrimaryButton(QStringLiteral("Default blue"))}) {
            buttonsRow->addWidget(w);
        }
        buttonsRow->addStretch();
        auto* idleField = new QLineEdit;
        idleField->setPlaceholderText(QStringLiteral("e.g. optimized-share"));
        vedeField(idleField, accent, false);
        auto* focusedField = new QLineEdit(QStringLiteral("focused"));
        // The last argument chooses the focused look directly, so the picture does not depend on
        // which widget really has keyboard focus.
        vedeField(focusedField, accent, true);
        save(QStringLiteral("cards-buttons-fields"),
             column({caption(QStringLiteral("glass card · chrome strip card")), cards,
                     caption(QStringLiteral("primary · pressed · secondary · pressed · default accent")), buttons,
                     caption(QStringLiteral("field · focused field")), idleField, focusedField}),
             {760, 520}, AppMode::optimize);
    }
    // The mode switcher, and the two sidebar widgets.
    {
        auto* switcher = new AppModeSwitcher(AppMode::introOutro);
        auto* section = new SidebarSectionCard(QStringLiteral("Recent work"));
        section->contentLayout()->addWidget(new SidebarPlaceholderRow(QStringLiteral("Join history"), QStringLiteral("film")));
        section->contentLayout()->addWidget(
            new SidebarPlaceholderRow(QStringLiteral("Exports this week"), QStringLiteral("folder")));
        // Without a fixed width the section would stretch across the column, which is 1444 pixels
        // wide here.
        section->setFixedWidth(300);
        save(QStringLiteral("mode-switcher-sidebar"),
             column({caption(QStringLiteral("mode switcher, Intro/Outro selected")), switcher,
                     caption(QStringLiteral("sidebar section card with placeholder rows")), section}),
             {1500, 330}, AppMode::introOutro);
    }
    // The settings sheet over the window, on its Suffixes section.
    {
        // A settings file of its own keeps the picture independent of the user's real settings and
        // leaves those unchanged. It is declared before the canvas, so the sheet, which is given a
        // reference to it, is destroyed first.
        UserDefaults defaults(QDir(outputDir).filePath(QStringLiteral("gallery-settings.ini")));
        // Stored before the sheet is built, so the value is already there when the sheet is
        // constructed.
        defaults.setValue(QStringLiteral("kivoVideo.cut.exportSuffix"), QStringLiteral("final"));
        VedeBackground canvas(AppMode::join);
        canvas.resize(1180, 820);
        auto* sheet = new SettingsPanelView(defaults, &canvas);
        // The sheet is in no layout, so it is sized by hand to cover the canvas, and this must
        // come after the resize above.
        sheet->setGeometry(canvas.rect());
        canvas.setAttribute(Qt::WA_DontShowOnScreen);
        canvas.show();
        QApplication::processEvents();
        canvas.grab().save(QDir(outputDir).filePath(QStringLiteral("settings-sheet.png")));
        // The first picture shows the section the sheet opens on. The same sheet is then switched,
        // and events are processed again so that the second grab shows the new section laid out.
        sheet->selectSection(SettingsPanelView::Section::completion);
        QApplication::processEvents();
        canvas.grab().save(QDir(outputDir).filePath(QStringLiteral("settings-general.png")));
        QFile::remove(defaults.fileName());
    }
    return 0;
}
