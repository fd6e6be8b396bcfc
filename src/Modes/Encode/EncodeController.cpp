#include "Modes/Encode/EncodeController.h"

#include "Modes/Encode/EncodePresenters.h"

namespace kivo {

EncodeController::EncodeController(AppChromeState& chrome, Engine engine, EncodeModuleState* presetState)
    : BatchQueueController(chrome, EncodePresenters::initialStatus(), Policy::growingRun, EncodePresenters::texts(),
                           "encode"),
      engine_(engine ? std::move(engine) : Engine(&VideoEncoder::encode)),
      sharedPreset_(presetState) {
    connect(&ownPreset_, &EncodeModuleState::changed, this, &EncodeController::changed);
    if (sharedPreset_) connect(sharedPreset_, &EncodeModuleState::changed, this, &EncodeController::changed);
}

EncodeModuleState& EncodeController::presetState() { return sharedPreset_ ? *sharedPreset_ : ownPreset_; }

const EncodeModuleState& EncodeController::presetState() const {
    return sharedPreset_ ? *sharedPreset_ : ownPreset_;
}

BatchQueueController::FileJob EncodeController::jobFor(const QString& input) {
    // The preset in force now; one picked later applies from the next file on.
    const VideoEncoder::EncodeSettings settings{preset()};
    FileJob job;
    // The engine names its output and leaves nothing under that name when it fails.
    job.work = [engine = engine_, input, settings](const RunEvents& events) { return engine(input, settings, events); };
    return job;
}

QStringList EncodeController::chips() const { return EncodePresenters::chips(preset(), queueCount()); }

}  // namespace kivo
