#pragma once

// The desktop services the shell needs, behind one small interface so tests can use a fake:
// the completion sound, showing a file in the file manager, opening a folder, the file picker
// and the question asked before quitting while joins run.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace kivo {

enum class QuitChoice { keepWorking, quitAndCancel };

// The quit question while it is asked. The app answers it itself when the join queue ends
// meanwhile or a termination signal comes; the dialog then closes by itself. The first answer
// counts.
class QuitQuestion : public QObject {
    Q_OBJECT
public:
    void answer(QuitChoice choice) {
        if (answer_) return;
        answer_ = choice;
        emit answered();
    }
    const std::optional<QuitChoice>& answer() const { return answer_; }

signals:
    void answered();

private:
    std::optional<QuitChoice> answer_;
};

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Starts the "complete" event sound; does nothing when the desktop has none. Never waits.
    virtual void playCompletionSound() = 0;
    // Shows the file manager with `path` selected in its folder.
    virtual void revealInFileManager(const QString& path) = 0;
    // Opens `folder` in the file manager.
    virtual void openFolder(const QString& folder) = 0;
    // Shows the picker for video files without blocking; `done` gets the chosen absolute paths in
    // the picker's order (empty when cancelled).
    virtual void chooseVideoFiles(QWidget* parent, std::function<void(const QStringList&)> done) = 0;
    // Shows the picker for one image file without blocking; `done` gets its absolute path, or none
    // when the picker was dismissed.
    virtual void chooseImageFile(QWidget* parent, std::function<void(std::optional<QString>)> done) = 0;
    // Asks whether to quit while the join queue still works. When `question` is answered
    // meanwhile, the dialog closes and that answer is returned.
    virtual QuitChoice askQuitWhileJoining(QWidget* parent, QuitQuestion& question) = 0;
};

// The Linux implementation: freedesktop sound theme player, org.freedesktop.FileManager1 over
// D-Bus (else the folder is opened), Qt's file dialog and a message box.
class LinuxDesktopServices : public DesktopServices {
public:
    void playCompletionSound() override;
    void revealInFileManager(const QString& path) override;
    void openFolder(const QString& folder) override;
    void chooseVideoFiles(QWidget* parent, std::function<void(const QStringList&)> done) override;
    void chooseImageFile(QWidget* parent, std::function<void(std::optional<QString>)> done) override;
    QuitChoice askQuitWhileJoining(QWidget* parent, QuitQuestion& question) override;
};

}  // namespace kivo
