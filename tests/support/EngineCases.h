#pragma once

// Every engine a mode runs, as one table for the engines' tests that put each of them through the
// same source: (name, what it writes, a run of one input with run events). Engines with an
// in-process route backed up by an ffmpeg route appear twice: as they run, and with the ffmpeg
// route forced ("... ffmpeg", the in-process routes turned off by the tool lookup's test hook).
// Header-only, for the Engines layer's tests (test support itself links the Platform layer).

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Optimize/VideoOptimizer.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Models/AppMode.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/RunEvents.h"
#include "Platform/Tools/ToolPaths.h"

#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace kivo::test {

enum class EngineOutput { movie, sheet };

struct EngineCase {
    QString name;
    EngineOutput output = EngineOutput::movie;
    // The mode whose grid a sheet is laid out in (sheets only).
    AppMode sheetMode = AppMode::thumb;
    // Runs the engine on `input` and returns what it wrote.
    std::function<QString(const QString& input, const RunEvents& events)> run;
};

// What the rows share: the logo of the watermark and intro/outro engines and where it goes.
struct EngineSetup {
    QString logo;  // empty: the watermark's built-in logo (intro/outro needs one)
    WatermarkPlacement watermarkPlacement = WatermarkPlacement::center;
    IntroOutroLogoPosition introOutroPosition = IntroOutroLogoPosition::center;
    std::optional<double> introOutroSeconds;  // none: the engine's default
};

inline QString runWatermark(const QString& input, const RunEvents& events, const EngineSetup& setup,
                            WatermarkMode mode) {
    WatermarkSettings settings;
    settings.mode = mode;
    settings.hidden.seed = 4;
    if (!setup.logo.isEmpty()) settings.logoSourcePath = setup.logo;
    settings.appearance.placement = setup.watermarkPlacement;
    settings.appearance.opacity = 1.0;
    return WatermarkRenderEngine::render(input, settings, events);
}

inline QString runIntroOutro(const QString& input, const RunEvents& events, const EngineSetup& setup) {
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = setup.logo;
    settings.position = setup.introOutroPosition;
    settings.opacity = 1.0;
    if (setup.introOutroSeconds) settings.duration = *setup.introOutroSeconds;
    return IntroOutroOverlayEngine::process(input, settings, events).outputURL;
}

// A join of `inputs` in their order, every clip after the first trimmed by `trimStart` seconds at
// its start (a trim takes the composition export).
inline QString runJoin(const std::vector<QString>& inputs, const RunEvents& events, double trimStart = 0) {
    std::vector<VideoItem> clips;
    for (const QString& input : inputs) {
        const QFileInfo info(input);
        clips.emplace_back(input, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt,
                           std::vector<std::int64_t>{}, 0, VideoItem::Rotation::none, std::nullopt, 1.0,
                           clips.empty() ? 0.0 : trimStart);
    }
    return VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                             std::make_shared<JoinCancellationToken>(), events.stage, events.progress);
}

// `run` with the in-process routes off.
inline std::function<QString(const QString&, const RunEvents&)> ffmpegRouteOnly(
    std::function<QString(const QString&, const RunEvents&)> run) {
    return [run = std::move(run)](const QString& input, const RunEvents& events) {
        const ToolLookup::ScopedFFmpegRoutesOnlyForTesting ffmpegOnly;
        return run(input, events);
    };
}

inline std::vector<EngineCase> engineCases(const EngineSetup& setup) {
    const auto watermark = [setup](WatermarkMode mode) {
        return [setup, mode](const QString& input, const RunEvents& events) {
            return runWatermark(input, events, setup, mode);
        };
    };
    const auto introOutro = [setup](const QString& input, const RunEvents& events) {
        return runIntroOutro(input, events, setup);
    };
    std::vector<EngineCase> cases{
        {"Join", EngineOutput::movie, AppMode::join,
         [](const QString& input, const RunEvents& events) {
             const QFileInfo info(input);
             const VideoItem clip(input, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {},
                                  0);
             return VideoJoiner::join({clip}, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                                      std::make_shared<JoinCancellationToken>(), events.stage, events.progress);
         }},
        {"Cut", EngineOutput::movie, AppMode::cut,
         [](const QString& input, const RunEvents& events) { return VideoCutter::cut(input, {10}, events); }},
        {"Encode", EngineOutput::movie, AppMode::encode,
         [](const QString& input, const RunEvents& events) {
             return VideoEncoder::encode(input, {VideoEncodePreset::fast}, events);
         }},
        {"Optimize", EngineOutput::movie, AppMode::optimize,
         [](const QString& input, const RunEvents& events) {
             VideoOptimizer::Settings settings;
             settings.mode = VideoOptimizer::Mode::force;
             settings.preset = VideoOptimizer::QualityPreset::fast;
             return VideoOptimizer::optimize(input, settings, events).outputURL;
         }},
        {"Full watermark", EngineOutput::movie, AppMode::watermarkFull, watermark(WatermarkMode::full)},
        {"Full watermark ffmpeg", EngineOutput::movie, AppMode::watermarkFull,
         ffmpegRouteOnly(watermark(WatermarkMode::full))},
        {"Hidden watermark", EngineOutput::movie, AppMode::watermarkHidden, watermark(WatermarkMode::hidden)},
        {"Intro/Outro", EngineOutput::movie, AppMode::introOutro, introOutro},
        {"Intro/Outro ffmpeg", EngineOutput::movie, AppMode::introOutro, ffmpegRouteOnly(introOutro)},
        {"Thumb", EngineOutput::sheet, AppMode::thumb,
         [](const QString& input, const RunEvents& events) { return VideoThumbExporter::exportSheet(input, events); }},
        {"Face Find", EngineOutput::sheet, AppMode::faceFind,
         [](const QString& input, const RunEvents& events) { return FaceFindExporter::exportSheet(input, events); }},
    };
    return cases;
}

// The rows named, in the order named (a name that is no row fails the test).
inline std::vector<EngineCase> engineCases(const EngineSetup& setup, const QStringList& names) {
    const std::vector<EngineCase> all = engineCases(setup);
    std::vector<EngineCase> chosen;
    for (const QString& name : names) {
        const auto found = std::find_if(all.begin(), all.end(), [&](const EngineCase& c) { return c.name == name; });
        if (found == all.end()) {
            ADD_FAILURE() << "no engine case named " << name.toStdString();
            continue;
        }
        chosen.push_back(*found);
    }
    return chosen;
}

// The log lines (and stage lines) an engine reports, from any of its threads.
class EngineLog {
public:
    RunEvents events() {
        RunEvents events;
        const auto append = [this](const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_ << line;
        };
        events.log = append;
        events.stage = append;
        return events;
    }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        lines_.clear();
    }
    // The last `count` lines, one a line (for a failure's message).
    QString tail(int count = 12) const {
        const QStringList all = lines();
        return all.mid(std::max<qsizetype>(0, all.size() - count)).join(QLatin1Char('\n'));
    }
    // Whether any line holds `text`.
    bool has(const char* text) const {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const QString& line) { return line.contains(QLatin1String(text)); });
    }
    // Runs an engine with this log's events and gives what it wrote; an error it throws fails the
    // test (with the error and the log's last lines) and gives nothing.
    template <typename Run>
    std::optional<QString> run(const Run& engine) {
        try {
            return engine(events());
        } catch (const std::exception& error) {
            ADD_FAILURE() << describe(error).toStdString() << "\n" << tail().toStdString();
            return std::nullopt;
        }
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
};

}  // namespace kivo::test
