#pragma once

// Plays one Join clip with its quarter turn applied: a header with the clip's name and
// "Preview reflects the current rotation" over the rotated player. No controls of its own; it
// plays until it goes away. Showing the same clip again (say with another turn) only turns the
// picture; another file replaces it and plays from its start.

#include "Models/VideoItem.h"

#include <QWidget>

class QLabel;

namespace kivo {

class RotatedPlayerView;

class VideoPreviewSheet : public QWidget {
    Q_OBJECT
public:
    explicit VideoPreviewSheet(const VideoItem& item, QWidget* parent = nullptr);

    void setItem(const VideoItem& item);

    RotatedPlayerView& playerView() { return *player_; }
    QString nameText() const;

private:
    QLabel* name_;
    RotatedPlayerView* player_;
};

}  // namespace kivo
