/*
 * Edits the start and end of one clip on a private range and writes it back only on apply. Slider
 * moves go through the range's setters, and the sliders and labels are then refilled from the
 * range, so the range decides what is shown. A worker task decodes the frame strip and posts the
 * images to the main thread, where they are handed to the strip widget. When the library's draft
 * changes, the clip is looked up again by id and the range is rebuilt if its duration has changed.
 */
#include "Views/Modes/Join/JoinTrimSheet.h"

#include "Library/VideoLibraryViewModel.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/Task.h"
#include "Modes/Join/TrimStrip.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// The strip's width, its painting and the scroll area's height all use this size. Sixteen cells
// take 16 * 92 + 15 * 4 = 1532 pixels, more than the 672 the scroll area shows.
constexpr QSize kCellSize(92, 58);
constexpr int kCellSpacing = 4;
// Slider steps per second.
constexpr double kSliderScale = 1000.0;

// The label is returned without a parent; it gets one, and with it an owner, through the layout it
// is added to.
QLabel* makeLabel(const QString& text, double pixelSize, QFont::Weight weight, const QColor& colour) {
    auto* label = new QLabel(text);
    label->setFont(DesignPainting::font(pixelSize, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

}  // namespace

// The frame strip: one 92 x 58 cell per image, the image filling it, its time at the bottom.
class TrimStripView : public QWidget {
public:
    explicit TrimStripView(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(kCellSize.height()); }

    // The scroll area does not resize its widget, so the width has to be set here from the image
    // count: three images give 3 * 92 + 2 * 4 = 284. An empty list, as before the frames arrive,
    // gives a width of 1.
    void setImages(QList<QImage> images, double effectiveDuration) {
        images_ = std::move(images);
        duration_ = effectiveDuration;
        const int count = static_cast<int>(images_.size());
        setFixedWidth(std::max(1, count * kCellSize.width() + std::max(count - 1, 0) * kCellSpacing));
        update();
    }
    // Only the times printed on the cells depend on the duration, so the images stay and a repaint
    // is enough.
    void setEffectiveDuration(double d) {
        duration_ = d;
        update();
    }
    const QList<QImage>& images() const { return images_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(9);
        painter.setFont(mono);
        const int count = static_cast<int>(images_.size());
        for (int k = 0; k < count; ++k) {
            const QRectF cell(k * (kCellSize.width() + kCellSpacing), 0, kCellSize.width(), kCellSize.height());
            const QImage& image = images_[k];
            // Scaled to fill the cell, centred, clipped to it.
            const QSizeF filled = QSizeF(image.size()).scaled(cell.size(), Qt::KeepAspectRatioByExpanding);
            // The clip cuts off what the filling scale pushes over the edge: a 240 x 135 image
            // becomes about 103 x 58, so some 5.5 pixels go on the left and on the right.
            painter.save();
            painter.setClipRect(cell);
            painter.drawImage(QRectF(cell.center() - QPointF(filled.width() / 2, filled.height() / 2), filled), image);
            const QString time = TrimRange::format(TrimRange::stripTime(duration_, k, count));
            const QFontMetricsF metrics(mono);
            // The box is the text plus 3 pixels on each side, flush with the bottom of the cell.
            const QRectF label(cell.center().x() - metrics.horizontalAdvance(time) / 2 - 3,
                               cell.bottom() - metrics.height() - 6, metrics.horizontalAdvance(time) + 6,
                               metrics.height() + 6);
            painter.fillRect(label, blackAt(0.55));
            painter.setPen(Qt::white);
            painter.drawText(label, Qt::AlignCenter, time);
            painter.restore();
        }
    }

private:
    QList<QImage> images_;
    double duration_ = TrimRange::kMinimumDuration;
};

// The library's item is needed only while the sheet is built; after that the sheet holds its id
// and looks it up again.
JoinTrimSheet* JoinTrimSheet::open(VideoLibraryViewModel& library, const QUuid& clipID, QWidget* parent) {
    const auto& items = library.items();
    const auto it = std::find_if(items.begin(), items.end(), [&](const VideoItem& item) { return item.id == clipID; });
    if (it == items.end()) return nullptr;
    auto* sheet = new JoinTrimSheet(library, *it, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The static open() above hides the inherited one, so the base class has to be named.
    sheet->QDialog::open();
    return sheet;
}

// The sliders and labels must exist before syncControls() fills them, and the strip before the
// thumbnails are requested.
JoinTrimSheet::JoinTrimSheet(VideoLibraryViewModel& library, const VideoItem& clip, QWidget* parent)
    : QDialog(parent), library_(&library), clipID_(clip.id), range_(clip),
      thumbnailTasks_(std::make_unique<TaskGroup>("trim strip")) {
    setWindowTitle(QStringLiteral("Trim clip"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(720);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(VedeSurfaceLevel::primary));
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(24, 24, 24, 24);
    // The dialog takes the layout's size hint as its fixed size. Its width stays at 720 because
    // the name and the scroll area are 672 wide and the margins add 2 * 24.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    layout->addWidget(makeLabel(QStringLiteral("Trim clip"), 22, QFont::Bold, VedeTheme::textPrimary()));
    auto* name = makeLabel(clip.displayName, 13, QFont::Medium, VedeTheme::textSecondary());
    name->setFixedWidth(720 - 48);
    // Measured with the label's own font, so the cut fits the width that is drawn.
    name->setText(name->fontMetrics().elidedText(clip.displayName, Qt::ElideRight, 720 - 48));
    layout->addWidget(name);

    auto* scroll = new QScrollArea;
    scroll->setFixedSize(720 - 48, kCellSize.height());
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    strip_ = new TrimStripView;
    strip_->setImages({}, range_.effectiveDuration());
    scroll->setWidget(strip_);
    layout->addWidget(scroll);

    startLabel_ = makeLabel(QString(), 12, QFont::DemiBold, VedeTheme::textPrimary());
    layout->addWidget(startLabel_);
    startSlider_ = new QSlider(Qt::Horizontal);
    layout->addWidget(startSlider_);
    endLabel_ = makeLabel(QString(), 12, QFont::DemiBold, VedeTheme::textPrimary());
    layout->addWidget(endLabel_);
    endSlider_ = new QSlider(Qt::Horizontal);
    layout->addWidget(endSlider_);

    auto* row = new QHBoxLayout;
    selectedLabel_ = makeLabel(QString(), 13, QFont::Normal, VedeTheme::textSecondary());
    row->addWidget(selectedLabel_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* applyButton = new QPushButton(QStringLiteral("Apply"));
    applyButton->setDefault(true);
    const QColor accent = KivoV2::accent(AppMode::join);
    applyButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                              " padding: 5px 14px; font-weight: 600; }"
                                              "QPushButton:pressed { background: %2; }")
                                   .arg(accent.name(), accent.darker(130).name()));
    row->addWidget(cancel);
    row->addWidget(applyButton);
    layout->addLayout(row);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(applyButton, &QPushButton::clicked, this, &JoinTrimSheet::apply);
    // The sliders count thousandths of a second: 2500 arrives as 2.5 seconds.
    connect(startSlider_, &QSlider::valueChanged, this, [this](int value) { setStartFromSlider(value / kSliderScale); });
    connect(endSlider_, &QSlider::valueChanged, this, [this](int value) { setEndFromSlider(value / kSliderScale); });
    // The duration may arrive while the sheet is open: the sliders then range over it.
    connect(&library, &VideoLibraryViewModel::draftChanged, this, &JoinTrimSheet::refreshDuration);

    syncControls();
    startThumbnails(clip.url);
}

JoinTrimSheet::~JoinTrimSheet() {
    // Cancels the strip and waits for its thread; nothing it finishes afterwards reaches us.
    thumbnailTasks_.reset();
}

const QList<QImage>& JoinTrimSheet::thumbnails() const { return strip_->images(); }

// Null when the library has been destroyed or no longer holds the clip. The pointer leads into the
// library's list, so use it at once and do not keep it over a change of the items.
const VideoItem* JoinTrimSheet::currentClip() const {
    if (!library_) return nullptr;
    for (const VideoItem& item : library_->items()) {
        if (item.id == clipID_) return &item;
    }
    return nullptr;
}

// The range may settle on another value than the one asked for; refilling the controls moves the
// slider to the value it holds.
void JoinTrimSheet::setStartFromSlider(double seconds) {
    range_.setStart(seconds);
    syncControls();
}

void JoinTrimSheet::setEndFromSlider(double seconds) {
    range_.setEnd(seconds);
    syncControls();
}

void JoinTrimSheet::apply() {
    if (library_) {
        // The edit is made on a copy of the current list, which goes back as a whole; the other
        // clips pass through as they are now, not as they were when the sheet opened.
        std::vector<VideoItem> items = library_->items();
        const auto it = std::find_if(items.begin(), items.end(), [&](const VideoItem& item) { return item.id == clipID_; });
        if (it != items.end()) {
            range_.applyTo(*it);
            library_->updateDraftItems(items);
        }
    }
    // Reached in every case, so the sheet also closes when there was no clip to write to.
    accept();
}

void JoinTrimSheet::refreshDuration() {
    const VideoItem* clip = currentClip();
    if (!clip) return;
    // Draft changes that leave this clip's duration alone stop here. Both sides are effective
    // durations, so the exact comparison of doubles is meant.
    if (TrimRange::effectiveDuration(clip->duration) == range_.effectiveDuration()) return;
    // The new range starts from the values chosen so far, so a trim in progress is not thrown away
    // when the duration arrives.
    range_ = TrimRange(clip->duration, range_.start(), range_.end());
    strip_->setEffectiveDuration(range_.effectiveDuration());
    syncControls();
}

void JoinTrimSheet::syncControls() {
    // A clip of 12.345 seconds gives a maximum of 12345, a single step of 61 and a page step of
    // 617. The lower bounds of 1 keep the range and the steps from becoming zero on very short
    // clips.
    const int maximum = std::max(1, static_cast<int>(std::lround(range_.effectiveDuration() * kSliderScale)));
    for (auto [slider, value] : {std::pair{startSlider_, range_.start()}, std::pair{endSlider_, range_.end()}}) {
        // Without the blocker, setRange() and setValue() would emit valueChanged, which writes the
        // rounded slider value into the range and calls this method again.
        const QSignalBlocker blocker(slider);
        // The range comes before the value, because a value above the old maximum would be cut
        // down to it.
        slider->setRange(0, maximum);
        slider->setSingleStep(std::max(1, maximum / 200));
        slider->setPageStep(std::max(1, maximum / 20));
        slider->setValue(static_cast<int>(std::lround(value * kSliderScale)));
    }
    startLabel_->setText(QStringLiteral("Start ") + TrimRange::format(range_.start()));
    endLabel_->setText(QStringLiteral("End ") + TrimRange::format(range_.end()));
    selectedLabel_->setText(QStringLiteral("Selected ") + TrimRange::format(range_.selected()));
}

// The task gets the path by value and does not touch the sheet on the worker. The guarded pointer
// is tested in the posted closure, on the main thread, since the sheet may be gone by the time it
// runs. The duration is read there too, so one that changed during decoding is used.
void JoinTrimSheet::startThumbnails(const QString& path) {
    QPointer<JoinTrimSheet> sheet(this);
    thumbnailTasks_->start([sheet, path] {
        QList<QImage> images = TrimStrip::makeThumbnails(path);
        Task::checkCancellation();
        MainThread::post([sheet, images = std::move(images)]() mutable {
            if (!sheet) return;
            sheet->strip_->setImages(std::move(images), sheet->range_.effectiveDuration());
            emit sheet->thumbnailsChanged();
        });
    });
}

}  // namespace kivo
