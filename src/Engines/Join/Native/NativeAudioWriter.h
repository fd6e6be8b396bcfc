#pragma once

// Puts audio into an asset writer for the native join route: makes the writer's audio input
// (copying the source audio unchanged, or encoding AAC) and pumps samples into it until the
// sources are drained. A pump blocks the thread that calls it; the render pipeline runs the
// multi-source pump on a thread of its own so that audio and video reach the writer together.

#include "Platform/Media/AssetReader.h"
#include "Platform/Media/AssetWriter.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::NativeAudioWriter {

struct Configuration {
    MediaTrack input;  // the source audio track (for reference)
    std::shared_ptr<const SampleFormat> sourceFormatHint;
    bool copyCompatible = false;  // true: copy unchanged; false: encode AAC 2 ch 48 kHz 128 kbit/s
};

// The AAC settings used when the audio is not copied.
AssetWriter::AudioSettings aacSettings();

// The new input, or null when the writer refuses it.
AssetWriter::Input* makeInput(AssetWriter& writer, const Configuration& configuration);

// One audio source: its next sample already on the joined timeline, or none when drained.
// May throw; the pump then ends with that error.
using SampleSource = std::function<std::optional<MediaSample>()>;

// Drains the sources strictly one after another into `writerInput`, then marks it finished.
// Throws the writer's error (else VideoProcessingError(exportFailed)) when a sample is refused,
// or a source's error; the input is then left unfinished.
void append(const std::vector<SampleSource>& readerOutputs, AssetWriter::Input& writerInput, AssetWriter& writer);

}  // namespace kivo::NativeAudioWriter
