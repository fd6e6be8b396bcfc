#pragma once

// A hidden-watermark view beside the inspector, fed by a watermark render that reports like a busy
// ffmpeg: the window a chatty batch runs in, shared by the responsiveness test and its bench.

#include "Library/ModuleInspectorStates.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "support/FakeDesktopServices.h"

#include <QHBoxLayout>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kivo::test {

// 2,000 log lines and 500 progress values per file; the first file then waits until it is let go.
struct ChattyRender {
    static constexpr int logLines = 2000;
    static constexpr int progressValues = 500;
    std::mutex mutex;
    QStringList calls;
    std::atomic<bool> firstReleased{false};

    WatermarkController::Render render() {
        return [this](const QString& input, const WatermarkSettings&, const RunEvents& events,
                      const WatermarkRenderEngine::RenderOptions&) {
            bool first = false;
            {
                std::lock_guard lock(mutex);
                calls << input;
                first = calls.size() == 1;
            }
            for (int i = 0; i < logLines; ++i) {
                events.reportLog(QStringLiteral("frame=%1 fps=240 q=23.0 size=%2kB time=00:00:01.00 speed=8x")
                                     .arg(i)
                                     .arg(i * 3));
                if (i % (logLines / progressValues) == 0) events.reportProgress(double(i) / logLines);
                if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (first && !firstReleased) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return input + QStringLiteral(".out.mp4");
        };
    }
    QStringList seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The view (its queue dock open) and the inspector in one shown window, settings in `settingsFile`.
struct ChattyWatermarkWindow {
    UserDefaults defaults;
    AppChromeState chrome;
    ModuleInspectorStates states;
    FakeDesktopServices services;
    ChattyRender engine;
    QWidget window;
    WatermarkModeView* view = nullptr;

    explicit ChattyWatermarkWindow(const QString& settingsFile) : defaults(settingsFile) {
        const auto inspect = [](const QString&) {
            WatermarkSourceInfo info;
            info.duration = 2;
            info.size = QSizeF(320, 240);
            return info;
        };
        auto* row = new QHBoxLayout(&window);
        view = new WatermarkModeView(AppMode::watermarkHidden, chrome, states.watermark, defaults, inspect,
                                     engine.render());
        row->addWidget(view, 1);
        row->addWidget(new InspectorColumn(states, chrome, defaults, services, QStringLiteral("watermarkHidden")));
        window.resize(1500, 1000);
        window.show();
        view->dock()->setExpanded(true);
    }

    // The seven files the batch is given.
    static QStringList files() {
        QStringList files;
        for (int i = 1; i <= 7; ++i) files << QStringLiteral("/v/clip %1.mp4").arg(i);
        return files;
    }
};

}  // namespace kivo::test
