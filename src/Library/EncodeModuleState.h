#pragma once

// The Encode mode's chosen preset, shared by its mode view (which sets it) and the inspector
// (which names the encoder it runs). The mode view takes it back when it comes on screen again.
// GUI thread only; persists nothing.

#include "Engines/Encode/VideoEncodePreset.h"

#include <QObject>

namespace kivo {

class EncodeModuleState final : public QObject {
    Q_OBJECT
public:
    explicit EncodeModuleState(QObject* parent = nullptr) : QObject(parent) {}

    VideoEncodePreset preset() const { return preset_; }
    // Emits changed() when the preset is a different one.
    void setPreset(VideoEncodePreset preset);

signals:
    void changed();

private:
    VideoEncodePreset preset_ = VideoEncodePreset::balanced;
};

}  // namespace kivo
