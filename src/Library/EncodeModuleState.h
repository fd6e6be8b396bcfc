#pragma once

// The Encode mode's chosen preset: the Encode controller's preset itself (its view picks it, the
// inspector names the encoder it runs), so a view shown again shows the same one. GUI thread
// only; persists nothing.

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
