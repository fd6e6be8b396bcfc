/*
 * Checks which keys the preview reacts to, and how the preview controller drives its panel, with a
 * fake panel that records the calls. A preview stores the path and asks the provider for a panel;
 * if it gets one, it hands over the data source, brings the panel to the front and reloads it. The
 * panel does not receive the path: it pulls the count and the item from the data source during the
 * reload. Without a panel the path is kept all the same.
 */
#include "Modes/Join/PreviewKeyRouting.h"
#include "Modes/Join/PreviewPanelController.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <Qt>

#include <optional>

using namespace kivo;

namespace {

// Records the calls made to it, with what the data source says at each reload.
class FakePanel final : public PreviewPanel {
public:
    void setDataSource(PreviewPanelDataSource* source) override {
        calls.push_back(QStringLiteral("setDataSource"));
        source_ = source;
    }
    void makeKeyAndOrderFront() override { calls.push_back(QStringLiteral("makeKeyAndOrderFront")); }
    void reloadData() override {
        calls.push_back(QStringLiteral("reloadData"));
        // Read at the moment of the reload, so shown holds the new path only if the controller
        // stored it before calling reloadData.
        shown = source_ && source_->numberOfPreviewItems() > 0 ? source_->previewItemAt(0) : std::nullopt;
    }
    QStringList calls;
    std::optional<QString> shown;

private:
    // Not owned; the test that uses the fake declares the controller before the panel, so the
    // controller outlives it.
    PreviewPanelDataSource* source_ = nullptr;
};

}  // namespace

TEST(PreviewKeyRouting, Table) {
    struct Case {
        int key;
        std::optional<PreviewKeyAction> action;
    };
    const Case cases[] = {
        {Qt::Key_Up, PreviewKeyAction::moveUp},     {Qt::Key_Down, PreviewKeyAction::moveDown},
        {Qt::Key_Space, PreviewKeyAction::preview}, {Qt::Key_Left, std::nullopt},
        {Qt::Key_Right, std::nullopt},              {Qt::Key_Return, std::nullopt},
        {Qt::Key_Escape, std::nullopt},             {Qt::Key_A, std::nullopt},
        {Qt::Key_PageDown, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(previewKeyAction(c.key), c.action) << c.key;
    EXPECT_EQ(selectionOffset(PreviewKeyAction::moveUp), -1);
    EXPECT_EQ(selectionOffset(PreviewKeyAction::moveDown), 1);
}

TEST(PreviewPanelController, CallOrderAndAnswers) {
    PreviewPanelController controller;
    FakePanel panel;
    controller.setPanelProvider([&] { return &panel; });

    // Before the first preview the panel is told there is nothing.
    EXPECT_EQ(controller.numberOfPreviewItems(), 0);
    EXPECT_EQ(controller.previewItemAt(0), std::nullopt);

    controller.preview(QStringLiteral("/clips/a.mp4"));
    // The source has to be in place before the reload, since reloading without one would show
    // nothing.
    EXPECT_EQ(panel.calls, (QStringList{"setDataSource", "makeKeyAndOrderFront", "reloadData"}));
    EXPECT_EQ(panel.shown, QStringLiteral("/clips/a.mp4"));
    EXPECT_EQ(controller.numberOfPreviewItems(), 1);
    EXPECT_EQ(controller.previewItemAt(5), QStringLiteral("/clips/a.mp4"));  // any index

    // A second clip replaces the first in the same panel.
    panel.calls.clear();
    controller.preview(QStringLiteral("/clips/b.mp4"));
    EXPECT_EQ(panel.calls, (QStringList{"setDataSource", "makeKeyAndOrderFront", "reloadData"}));
    EXPECT_EQ(panel.shown, QStringLiteral("/clips/b.mp4"));
}

TEST(PreviewPanelController, WithoutAPanelTheFileIsStillRemembered) {
    PreviewPanelController controller;
    int asked = 0;
    controller.setPanelProvider([&]() -> PreviewPanel* {
        ++asked;
        return nullptr;
    });
    controller.preview(QStringLiteral("/clips/a.mp4"));
    // One preview asks for the panel once, also when the answer is null.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(controller.previewURL(), QStringLiteral("/clips/a.mp4"));
    EXPECT_EQ(controller.numberOfPreviewItems(), 1);

    PreviewPanelController bare;  // no provider installed at all
    // The controller has to cope with a missing provider; the path is stored either way.
    bare.preview(QStringLiteral("/clips/c.mp4"));
    EXPECT_EQ(bare.previewItemAt(0), QStringLiteral("/clips/c.mp4"));
    EXPECT_EQ(&PreviewPanelController::shared(), &PreviewPanelController::shared());
}
