#pragma once

// The "Trim clip" sheet: sets the range of one Join clip with two sliders, helped by a strip of
// 16 frames taken evenly over the clip. Window-modal over the Join window. The sliders edit a
// working copy (TrimRange); only "Apply" writes the range back to the clip, which it looks up
// in the library by id at that moment (a clip that is gone by then is left alone). "Cancel" and
// every other way of closing change nothing.
//
// The strip is decoded on a worker thread with the image generator (the file's own
// orientation, at most 240 x 140 a frame) and shown when all frames are in; closing the sheet
// cancels the work and nothing arrives afterwards.

#include "Models/VideoItem.h"
#include "Modes/Join/TrimRange.h"

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QUuid>

#include <memory>

class QLabel;
class QSlider;

namespace kivo {

class TaskGroup;
class TrimStripView;
class VideoLibraryViewModel;

class JoinTrimSheet : public QDialog {
    Q_OBJECT
public:
    // Opens the sheet for the clip `clipID` of `library` over `parent`'s window and returns it
    // (it deletes itself when closed); null when the library has no such clip.
    static JoinTrimSheet* open(VideoLibraryViewModel& library, const QUuid& clipID, QWidget* parent);

    JoinTrimSheet(VideoLibraryViewModel& library, const VideoItem& clip, QWidget* parent = nullptr);
    ~JoinTrimSheet() override;

    const TrimRange& range() const { return range_; }
    const QList<QImage>& thumbnails() const;
    // The slider values as set by a user (seconds); they go through the range's rules.
    void setStartFromSlider(double seconds);
    void setEndFromSlider(double seconds);
    // Writes the range to the clip (looked up now) and closes.
    void apply();

signals:
    void thumbnailsChanged();

private:
    void startThumbnails(const QString& path);
    void refreshDuration();
    void syncControls();
    const VideoItem* currentClip() const;

    QPointer<VideoLibraryViewModel> library_;
    QUuid clipID_;
    TrimRange range_;
    QLabel* startLabel_ = nullptr;
    QLabel* endLabel_ = nullptr;
    QLabel* selectedLabel_ = nullptr;
    QSlider* startSlider_ = nullptr;
    QSlider* endSlider_ = nullptr;
    TrimStripView* strip_ = nullptr;
    std::unique_ptr<TaskGroup> thumbnailTasks_;
};

}  // namespace kivo
