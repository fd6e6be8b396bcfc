#pragma once

// The long-lived module states the app makes once and shares between the mode views and the
// inspector. They live as long as the window's content; GUI thread only.

#include "Library/EncodeModuleState.h"
#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

namespace kivo {

struct ModuleInspectorStates {
    WatermarkModuleState watermark;
    OptimizeModuleState optimize;
    IntroOutroModuleState introOutro;
    EncodeModuleState encode;
};

}  // namespace kivo
