#pragma once

// What the shell's stage shows for each mode: one table from the mode to the maker of its view
// (ModeStage.cpp). Every mode has its row.

#include "Models/AppMode.h"

class QWidget;

namespace kivo {

class AppChromeState;
class DesktopServices;
class UserDefaults;
class VideoLibraryViewModel;
struct ModuleInspectorStates;

// The long-lived objects a mode view may use.
struct ModeViewContext {
    VideoLibraryViewModel& joinModel;
    AppChromeState& chrome;
    ModuleInspectorStates& moduleStates;
    UserDefaults& defaults;
    DesktopServices& services;
};

namespace ModeStage {

// A new view for `mode` (thumb and faceFind share the thumb view; the two watermark modes each
// get their own).
QWidget* makeView(AppMode mode, const ModeViewContext& context, QWidget* parent);

}  // namespace ModeStage

}  // namespace kivo
