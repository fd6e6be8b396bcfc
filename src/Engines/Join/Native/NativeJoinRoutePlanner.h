#pragma once

// Decides whether a join may take the native route (decode every clip, draw it onto the canvas,
// encode one file in-process) or must stay on the ffmpeg routes. A pure rule list over a summary
// of every clip and of the planned output; the join engine fills the summaries from its clip
// profiles and output format.

#include "Platform/Media/MediaAsset.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace kivo {

struct NativeJoinRoutePlanner {
    // One per clip, in clip order.
    struct Input {
        FourCC codec = 0;  // the video codec (avc1, hvc1, ...)
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t frameRate = 0;  // normalized frames per second
        bool hasAudio = false;
        bool audioCopyCompatible = false;  // AAC, 2 channels, 48000 Hz
        bool transformSupported = true;
    };

    // The planned output.
    struct Output {
        FourCC codec = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t frameRate = 0;
        bool copyAudio = false;
    };

    // native, or ffmpeg with one of the reason codes below.
    struct Route {
        enum class Kind { ffmpeg, native };
        Kind kind = Kind::native;
        QString reason;  // empty for native

        static Route native() { return {Kind::native, {}}; }
        static Route ffmpeg(QString reason) { return {Kind::ffmpeg, std::move(reason)}; }
        bool isNative() const { return kind == Kind::native; }
        bool operator==(const Route& other) const {
            return kind == other.kind && (kind == Kind::native || reason == other.reason);
        }
    };

    // Cleared for use; the join engine builds the planner with true.
    bool nativeWriterStable = false;

    NativeJoinRoutePlanner() = default;
    explicit NativeJoinRoutePlanner(bool nativeWriterStable_) : nativeWriterStable(nativeWriterStable_) {}

    // First rule that fires: "native-writer-smoke-not-green", "missing-input",
    // "unsupported-video-codec", "unsupported-output-codec", "unsupported-transform",
    // "output-format-undetermined", "input-format-undetermined", "audio-copy-incompatible",
    // "native-audio-route-disabled"; otherwise native.
    Route route(const std::vector<Input>& inputs, const Output& output) const;

    // avc1 and hvc1 only.
    static bool supportsVideoCodec(FourCC codec);
};

}  // namespace kivo
