/*
 * Walks a fixed chain of checks and returns at the first that fires, so a join with several
 * obstacles reports just one reason. Nothing is stored or changed along the way, and the native
 * route is reached only when no check has fired.
 */
#include "Engines/Join/Native/NativeJoinRoutePlanner.h"

#include <algorithm>

namespace kivo {

bool NativeJoinRoutePlanner::supportsVideoCodec(FourCC codec) {
    return codec == Codec::avc1 || codec == Codec::hvc1;
}

NativeJoinRoutePlanner::Route NativeJoinRoutePlanner::route(const std::vector<Input>& inputs,
                                                            const Output& output) const {
    auto any = [&](auto predicate) { return std::any_of(inputs.begin(), inputs.end(), predicate); };

    if (!nativeWriterStable) return Route::ffmpeg(QStringLiteral("native-writer-smoke-not-green"));
    // any() is false over an empty list, so without this check no per-clip rule could stop a join
    // that has no clips.
    if (inputs.empty()) return Route::ffmpeg(QStringLiteral("missing-input"));
    if (any([](const Input& in) { return !supportsVideoCodec(in.codec); })) {
        return Route::ffmpeg(QStringLiteral("unsupported-video-codec"));
    }
    if (!supportsVideoCodec(output.codec)) return Route::ffmpeg(QStringLiteral("unsupported-output-codec"));
    if (any([](const Input& in) { return !in.transformSupported; })) {
        return Route::ffmpeg(QStringLiteral("unsupported-transform"));
    }
    if (output.width <= 0 || output.height <= 0 || output.frameRate <= 0) {
        return Route::ffmpeg(QStringLiteral("output-format-undetermined"));
    }
    if (any([](const Input& in) { return in.width <= 0 || in.height <= 0 || in.frameRate <= 0; })) {
        return Route::ffmpeg(QStringLiteral("input-format-undetermined"));
    }
    // With copying on, one clip with incompatible sound rules out the native route while silent
    // clips pass; with it off, one clip with sound is enough.
    if (output.copyAudio) {
        if (any([](const Input& in) { return in.hasAudio && !in.audioCopyCompatible; })) {
            return Route::ffmpeg(QStringLiteral("audio-copy-incompatible"));
        }
    } else if (any([](const Input& in) { return in.hasAudio; })) {
        return Route::ffmpeg(QStringLiteral("native-audio-route-disabled"));
    }
    return Route::native();
}

}  // namespace kivo
