#pragma once

// The Encode mode's queue, apart from its widgets: files encoded one at a time with the chosen
// preset, on the shared queue as one growing run (files accepted while a file is encoded join the
// run and its total grows). A run ends "Completed with errors" when any of its files' latest
// attempt failed, else "Completed <n> video(s)".
//
// The preset lives in one place: the Encode module state the inspector reads (its Engine row),
// or the controller's own when it is given none.

#include "Engines/Encode/VideoEncoder.h"
#include "Library/EncodeModuleState.h"
#include "Modes/Shared/BatchQueueController.h"

#include <QPointer>

#include <functional>

namespace kivo {

class EncodeController : public BatchQueueController {
    Q_OBJECT
public:
    using Engine = std::function<QString(const QString& input, const VideoEncoder::EncodeSettings& settings,
                                         const RunEvents& events)>;

    // An empty engine means VideoEncoder::encode; `presetState` (may be null) holds the preset.
    explicit EncodeController(AppChromeState& chrome, Engine engine = {}, EncodeModuleState* presetState = nullptr);

    VideoEncodePreset preset() const { return presetState().preset(); }
    // Applies from the next file on.
    void setPreset(VideoEncodePreset preset) { presetState().setPreset(preset); }

    // What the drop card shows.
    QStringList chips() const;

protected:
    FileJob jobFor(const QString& input) override;

private:
    EncodeModuleState& presetState();
    const EncodeModuleState& presetState() const;

    Engine engine_;
    EncodeModuleState ownPreset_;
    // The module state may go before a controller still alive at quit.
    QPointer<EncodeModuleState> sharedPreset_;
};

}  // namespace kivo
