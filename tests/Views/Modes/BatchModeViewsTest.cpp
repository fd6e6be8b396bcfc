// test-label: ui
#include "Models/KivoVideoNotifications.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Controls.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSlider>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

const QStringList kFiles{QStringLiteral("/v/a.mp4"), QStringLiteral("/v/b.mp4")};

}  // namespace

TEST(BatchModeViews, EncodeViewShowsItsControllerAndPicksPresets) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoEncoder::EncodeSettings> fake;
    EncodeModeView view(chrome, fake.engine());
    EXPECT_EQ(view.dropCard()->state().title, QStringLiteral("Drop videos"));
    EXPECT_EQ(view.dropCard()->state().subtitle, QStringLiteral("Hardware presets, sequential queue."));
    EXPECT_EQ(view.dropCard()->state().icon, QStringLiteral("film.stack"));
    EXPECT_EQ(view.settingsCard()->hintText(), QStringLiteral("Tap to show controls."));
    view.settingsCard()->toggleButton()->click();
    EXPECT_EQ(view.settingsCard()->hintText(), QStringLiteral("Tap to hide controls."));
    ASSERT_EQ(view.presetPills().size(), 3u);
    EXPECT_TRUE(view.presetPills()[1]->isSelected());
    view.presetPills()[2]->click();
    EXPECT_EQ(view.controller()->preset(), VideoEncodePreset::high);
    EXPECT_TRUE(view.presetPills()[2]->isSelected());
    EXPECT_EQ(view.dropCard()->state().chips.front(), QStringLiteral("High"));

    view.controller()->acceptDroppedURLs(kFiles);
    EXPECT_EQ(view.dropCard()->state().detail, QStringLiteral("a.mp4"));
    EXPECT_EQ(view.dropCard()->state().queueCount, 2);
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Encoding 1/2"));
    EXPECT_EQ(view.footer()->statusView()->state().total, 2);
    fake.fail(kFiles[0]);
    fake.fail(kFiles[1]);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    EXPECT_FALSE(view.footer()->errorLabel()->isHidden());
}

TEST(BatchModeViews, CutViewEditsTheLengthAndIgnoresWhatIsNotANumber) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoCutter::Settings> fake;
    CutModeView view(chrome, fake.engine());
    EXPECT_EQ(view.dropCard()->state().subtitle, QStringLiteral("First 20 seconds, batch export."));
    view.lengthField()->setText(QStringLiteral("20.5"));
    emit view.lengthField()->editingFinished();
    EXPECT_EQ(view.controller()->cutDuration(), 20.5);
    EXPECT_EQ(view.lengthValue()->text(), QStringLiteral("21s"));
    EXPECT_EQ(view.dropCard()->state().chips[1], QStringLiteral("21s"));
    for (const char* text : {"nan", "inf", "-inf", "abc", ""}) {
        view.lengthField()->setText(QString::fromLatin1(text));
        emit view.lengthField()->editingFinished();
        EXPECT_EQ(view.controller()->cutDuration(), 20.5) << text;
    }
    view.lengthField()->setText(QStringLiteral("300"));
    emit view.lengthField()->editingFinished();
    EXPECT_EQ(view.controller()->cutDuration(), 300);
    EXPECT_EQ(view.lengthSlider()->value(), 120);  // the slider shows its end
    view.lengthSlider()->setValue(7);
    EXPECT_EQ(view.controller()->cutDuration(), 7);
}

TEST(BatchModeViews, AViewDestroyedMidRunLeavesItsRunToFinishAndAnnounce) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    ExportNotices notices;
    FakeModeEngine<VideoEncoder::EncodeSettings> encodeEngine;
    FakeModeEngine<VideoCutter::Settings> cutEngine;
    QPointer<EncodeController> encode;
    QPointer<CutController> cut;
    {
        EncodeModeView encodeView(chrome, encodeEngine.engine());
        CutModeView cutView(chrome, cutEngine.engine());
        encode = encodeView.controller();
        cut = cutView.controller();
        encode->acceptDroppedURLs(kFiles);
        cut->acceptDroppedURLs({kFiles[0]});
        cut->acceptDroppedURLs({kFiles[1]});  // the next batch, started after the view is gone
        ASSERT_TRUE(encodeEngine.waitForCalls(1));
    }
    ASSERT_TRUE(encode);
    ASSERT_TRUE(cut);
    for (const QString& file : kFiles) {
        encodeEngine.succeed(file);
        cutEngine.succeed(file);
    }
    ASSERT_TRUE(processEventsUntil([&] { return encode.isNull() && cut.isNull(); }));
    EXPECT_EQ(notices.outputs.size(), 2);
    EXPECT_TRUE(notices.outputs.contains(FakeModeEngine<VideoCutter::Settings>::outputFor(kFiles[1])));
}

TEST(BatchModeViews, WatermarkCompactPanelShowsItsCountsOnDesignSystemChips) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    WatermarkModuleState module;
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    FakeModeEngine<WatermarkSettings> fake;
    auto engine = fake.engine();
    WatermarkModeView view(
        AppMode::watermarkFull, chrome, module, defaults,
        [](const QString&) {
            WatermarkSourceInfo info;
            info.duration = 10;
            info.size = QSizeF(640, 360);
            return info;
        },
        [engine](const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                 const WatermarkRenderEngine::RenderOptions&) { return engine(input, settings, events); });
    // Before any file: only the log chip, with no title.
    EXPECT_TRUE(view.queueChip()->isHidden());
    EXPECT_TRUE(view.percentChip()->isHidden());
    EXPECT_FALSE(view.logChip()->isHidden());
    EXPECT_EQ(view.logChip()->title(), QString());
    EXPECT_EQ(view.logChip()->value(), QStringLiteral("0 log"));

    view.controller()->acceptDroppedURLs(kFiles);
    ASSERT_TRUE(processEventsUntil([&] { return !fake.calls().isEmpty() && !view.percentChip()->isHidden(); }));
    EXPECT_FALSE(view.queueChip()->isHidden());
    EXPECT_EQ(view.queueChip()->value(), QStringLiteral("0/2 \u2022 2 left"));
    EXPECT_TRUE(view.percentChip()->value().endsWith(QLatin1Char('%')));
    for (const QString& file : kFiles) fake.succeed(file);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    EXPECT_TRUE(view.percentChip()->isHidden());
}
