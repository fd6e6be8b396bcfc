// test-label: unit
#include "Modes/Shared/ModeController.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kivo;

namespace {

class PlainController final : public ModeController {
public:
    using ModeController::ModeController;
    void acceptDroppedURLs(const QStringList&) override {}
    void retryFailedItem() override {}
    bool isBusy() const override { return false; }
};

}  // namespace

// A controller still finishing its batch can outlive the module state it runs on (its owner
// went first); it must then never read or write the freed state.
TEST(ModeController, AControllerThatOutlivesTheStateItRanOnWorksOnItsOwn) {
    AppChromeState chrome;
    auto shared = std::make_unique<ModeRunState>(QStringLiteral("Drop a video"));
    PlainController controller(chrome, *shared);
    ASSERT_EQ(&controller.state(), shared.get());
    shared->setStatusText(QStringLiteral("Running"));
    EXPECT_EQ(controller.state().statusText(), QStringLiteral("Running"));

    const ModeRunState* freed = shared.get();
    shared.reset();
    EXPECT_NE(&controller.state(), freed);
    int changes = 0;
    QObject::connect(&controller, &ModeController::changed, [&] { ++changes; });
    controller.state().setStatusText(QStringLiteral("Saved"));
    EXPECT_EQ(controller.state().statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(changes, 1);
}
