#pragma once

// The window-wide state that belongs to no single mode: the working folder, the last written
// (or previewed) file, whether the settings sheet is up and whether the inspector is shown.
// One object lives for the whole run; every write emits changed(), also when the value is
// unchanged. It also counts the mode batches that are running anywhere in the app (a batch goes
// on when its mode leaves the stage), with a signal of its own. GUI thread only. Persists nothing.

#include <QObject>
#include <QString>

#include <optional>

namespace kivo {

class AppChromeState : public QObject {
    Q_OBJECT
public:
    explicit AppChromeState(QObject* parent = nullptr) : QObject(parent) {}

    const std::optional<QString>& lastWorkingDirectory() const { return lastWorkingDirectory_; }
    void setLastWorkingDirectory(std::optional<QString> folder);
    const std::optional<QString>& lastExportedURL() const { return lastExportedURL_; }
    void setLastExportedURL(std::optional<QString> path);
    bool isShowingSettings() const { return isShowingSettings_; }
    void setShowingSettings(bool showing);
    bool isInspectorVisible() const { return isInspectorVisible_; }
    void setInspectorVisible(bool visible);
    void toggleInspectorVisible() { setInspectorVisible(!isInspectorVisible_); }
    // A collapsed-dock flag; nothing sets it yet.
    bool isSidebarCollapsed() const { return isSidebarCollapsed_; }
    void setSidebarCollapsed(bool collapsed);

    // A mode's batch started or ended; the count never drops below zero.
    void batchStarted();
    void batchEnded();
    bool isBatchRunning() const { return runningBatches_ > 0; }

signals:
    void changed();
    // isBatchRunning() turned true or false.
    void batchRunningChanged();

private:
    std::optional<QString> lastWorkingDirectory_;
    std::optional<QString> lastExportedURL_;
    bool isShowingSettings_ = false;
    bool isInspectorVisible_ = true;
    bool isSidebarCollapsed_ = false;
    int runningBatches_ = 0;
};

}  // namespace kivo

namespace kivo::KivoVideoNotifications {

// An export wrote a file; object: the output path (QString). Posted by the mode views and the
// join queue; the shell remembers the file and runs the completion behaviour.
inline const QString& kivoVideoDidExport() {
    static const QString name = QStringLiteral("kivoVideoDidExport");
    return name;
}

}  // namespace kivo::KivoVideoNotifications
