#pragma once

// Drives the one preview panel of the application: the Join workspace hands it a clip's file
// with preview(url) and the panel shows that file (one at a time; a later call replaces it).
//
// The panel itself is behind the PreviewPanel interface: the application installs a maker of
// its tool window (views), tests install a fake. The controller is the panel's data source.
// GUI thread only.

#include <QString>

#include <functional>
#include <optional>

namespace kivo {

class PreviewPanelDataSource {
public:
    virtual ~PreviewPanelDataSource() = default;
    virtual int numberOfPreviewItems() const = 0;
    // The file to show for `index`; none when there is nothing to show.
    virtual std::optional<QString> previewItemAt(int index) const = 0;
};

class PreviewPanel {
public:
    virtual ~PreviewPanel() = default;
    // The panel asks `source` for what to show at its next reload (null: nothing).
    virtual void setDataSource(PreviewPanelDataSource* source) = 0;
    // Shows the panel in front of the other windows and gives it the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
    // Reads the data source again and shows its item.
    virtual void reloadData() = 0;
};

class PreviewPanelController final : public PreviewPanelDataSource {
public:
    // The panel to drive; null when the platform gives none. Called at every preview(url).
    using PanelProvider = std::function<PreviewPanel*()>;

    PreviewPanelController() = default;
    PreviewPanelController(const PreviewPanelController&) = delete;
    PreviewPanelController& operator=(const PreviewPanelController&) = delete;

    // The application's one controller, made on first use.
    static PreviewPanelController& shared();

    void setPanelProvider(PanelProvider provider);

    // Remembers `url`, then (when there is a panel) makes this controller its data source,
    // brings it to the front and reloads it.
    void preview(const QString& url);

    int numberOfPreviewItems() const override;
    std::optional<QString> previewItemAt(int index) const override;

    const std::optional<QString>& previewURL() const { return previewURL_; }

private:
    PanelProvider panelProvider_;
    std::optional<QString> previewURL_;
};

}  // namespace kivo
