/*
 * Stores the new preset before emitting changed(), so a listener reads the new value.
 */
#include "Library/EncodeModuleState.h"

namespace kivo {

void EncodeModuleState::setPreset(VideoEncodePreset preset) {
    if (preset_ == preset) return;
    preset_ = preset;
    emit changed();
}

}  // namespace kivo
