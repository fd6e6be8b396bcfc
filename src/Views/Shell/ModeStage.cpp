/*
 * Creates the widget for a mode by looking up a maker function in a table and calling it with the
 * shared context and the parent. Each maker picks from the context what its view needs, and some
 * first obtain a controller to hand to the view. The context holds references, so the objects
 * behind it must outlive the views made from them.
 */
#include "Views/Shell/ModeStage.h"

#include "Library/ModuleInspectorStates.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/Join/JoinModeView.h"
#include "Views/Modes/IntroOutro/IntroOutroModeView.h"
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Views/Shell/DesktopServices.h"

#include <map>

namespace kivo::ModeStage {

namespace {

using Maker = QWidget* (*)(AppMode mode, const ModeViewContext& context, QWidget* parent);

QWidget* makeWatermarkView(AppMode mode, const ModeViewContext& c, QWidget* p) {
    return new WatermarkModeView(mode, c.chrome, c.moduleStates.watermark, c.defaults, {}, {}, p);
}

QWidget* makeThumbView(AppMode, const ModeViewContext& c, QWidget* p) { return new ThumbModeView(c.chrome, c.defaults, {}, p); }

const std::map<AppMode, Maker>& makers() {
    // Built once, on the first call. The lambdas capture nothing, which lets them convert to the
    // plain function pointer type, and they spell out the QWidget* return type because a pointer
    // to the derived view would not match it.
    static const std::map<AppMode, Maker> table{
        {AppMode::join, [](AppMode, const ModeViewContext& c, QWidget* p) -> QWidget* {
             auto* view = new JoinModeView(c.joinModel, c.chrome, p);
             // The lambda below outlives this call, so it captures the address of the long-lived
             // services object and not the context reference. Using the view as the connection's
             // receiver ends the connection when the view is destroyed.
             DesktopServices* services = &c.services;
             QObject::connect(&view->controller(), &JoinModeController::revealRequested, view,
                              [services](const QString& path) { services->revealInFileManager(path); });
             return view;
         }},
        {AppMode::encode, [](AppMode, const ModeViewContext& c, QWidget* p) -> QWidget* { return new EncodeModeView(c.chrome, {}, p, &c.moduleStates.encode); }},
        {AppMode::cut, [](AppMode, const ModeViewContext& c, QWidget* p) -> QWidget* { return new CutModeView(c.chrome, {}, p); }},
        {AppMode::introOutro, [](AppMode, const ModeViewContext& c, QWidget* p) -> QWidget* { return new IntroOutroModeView(ModeController::runningOr<IntroOutroController>(AppMode::introOutro, c.chrome, [&] { return new IntroOutroController(c.chrome, c.moduleStates.introOutro, c.defaults); }), p); }},
        // The Thumb view serves both contact-sheet modes; its own choice picks the sheet.
        {AppMode::thumb, &makeThumbView},
        {AppMode::faceFind, &makeThumbView},
        {AppMode::watermarkFull, &makeWatermarkView},
        {AppMode::watermarkHidden, &makeWatermarkView},
        {AppMode::optimize, [](AppMode, const ModeViewContext& c, QWidget* p) -> QWidget* { return new OptimizeModeView(OptimizeController::shared(c.chrome, c.moduleStates.optimize), p); }},
    };
    return table;
}

}  // namespace

QWidget* makeView(AppMode mode, const ModeViewContext& context, QWidget* parent) {
    // at() throws std::out_of_range for a mode without a row, so a new mode needs its entry in the
    // table before it can be shown.
    return makers().at(mode)(mode, context, parent);
}

}  // namespace kivo::ModeStage
