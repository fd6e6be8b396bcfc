#pragma once

// Silence for the native join's copied audio: clips without sound (or whose sound ends before
// their picture) get AAC frames of silence, so the joined track spans every clip and the clips
// after them stay in sync.

#include "Platform/Media/Libav.h"

#include <memory>

namespace kivo::SilentAudio {

// One AAC-LC frame (1024 samples) that decodes to silence, coded like the copied AAC audio
// (`sampleRate` Hz, `channels` channels). Throws LibavError when no AAC encoder is available.
std::shared_ptr<const AVPacket> aacFrame(int sampleRate, int channels);

}  // namespace kivo::SilentAudio
