/*
 * Feeds a header label and a rotated player from one clip. The constructor ends in setItem(), so
 * the first clip takes the same path as later ones. The clip itself is not kept: a changed name or
 * turn shows only after setItem() is called again.
 */
#include "Views/Modes/Join/VideoPreviewSheet.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Join/RotatedPlayerView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo {

namespace {

// The header: the name and the note on black at 0.85, white text, padded 16.
class PreviewHeader : public QWidget {
public:
    // The white text colour reaches the name label through palette inheritance; the note sets a
    // colour of its own.
    PreviewHeader() {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, blackAt(0.85));
        palette.setColor(QPalette::WindowText, Qt::white);
        setPalette(palette);
    }
};

}  // namespace

VideoPreviewSheet::VideoPreviewSheet(const VideoItem& item, QWidget* parent)
    : QWidget(parent), name_(new QLabel), player_(new RotatedPlayerView) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new PreviewHeader;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    name_->setFont(DesignPainting::font(15, QFont::DemiBold));
    auto* note = new QLabel(QStringLiteral("Preview reflects the current rotation"));
    note->setFont(DesignPainting::font(12, QFont::Medium));
    QPalette secondary = note->palette();
    secondary.setColor(QPalette::WindowText, VedeTheme::textSecondary());
    note->setPalette(secondary);
    texts->addWidget(name_);
    texts->addWidget(note);
    row->addLayout(texts);
    row->addStretch(1);
    layout->addWidget(header);

    // This minimum also keeps the whole sheet at least 860 wide, and the stretch gives the player
    // all extra height.
    player_->setMinimumSize(860, 540);
    layout->addWidget(player_, 1);
    // Comes last because it needs the label and the player; it also starts playback.
    setItem(item);
}

void VideoPreviewSheet::setItem(const VideoItem& item) {
    name_->setText(item.displayName);
    player_->load(item.url, item.rotation);
}

QString VideoPreviewSheet::nameText() const { return name_->text(); }

}  // namespace kivo
