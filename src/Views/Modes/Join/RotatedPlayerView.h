#pragma once

// Plays one video file with the clip's quarter turn applied to the picture, the whole picture
// visible (aspect-fit, letterboxed on black). The turn survives every resize; loading the file
// on show again only turns the picture, another file replaces it and plays from its start.

#include "Models/VideoItem.h"

#include <QString>
#include <QWidget>

namespace kivo {

class MediaPlayer;

class RotatedPlayerView : public QWidget {
    Q_OBJECT
public:
    explicit RotatedPlayerView(QWidget* parent = nullptr);
    ~RotatedPlayerView() override;

    // Plays `url` (from its start when it differs from the file on show; otherwise playback
    // goes on) and shows it turned by `rotation`.
    void load(const QString& url, VideoItem::Rotation rotation);
    // Stops and forgets the file.
    void unload();

    VideoItem::Rotation rotation() const { return rotation_; }
    MediaPlayer& player() { return *player_; }

    // Where the picture is drawn: the turned picture fitted into `bounds`, centred.
    static QRectF pictureRect(const QSizeF& frameSize, VideoItem::Rotation rotation, const QRectF& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateFrameBox();

    MediaPlayer* player_;
    VideoItem::Rotation rotation_ = VideoItem::Rotation::none;
};

}  // namespace kivo
