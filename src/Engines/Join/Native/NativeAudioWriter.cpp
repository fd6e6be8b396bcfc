#include "Engines/Join/Native/NativeAudioWriter.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Task.h"


namespace kivo::NativeAudioWriter {

namespace {

[[noreturn]] void throwWriterError(const AssetWriter& writer) {
    if (std::exception_ptr failure = writer.error()) std::rethrow_exception(failure);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               writer.outputPath() + QStringLiteral(": the writer took no more sound"));
}

// The input takes more media unless the writer stopped writing (failed, cancelled or finished)
// or the input was finished: then nothing more can go in. (Appends wait for the encoder.)
void waitUntilReady(AssetWriter::Input& input, const AssetWriter& writer) {
    if (input.isReady()) return;
    Task::checkCancellation();
    throwWriterError(writer);
}

void pump(const std::vector<SampleSource>& sources, AssetWriter::Input& input, AssetWriter& writer) {
    for (const SampleSource& source : sources) {
        for (;;) {
            Task::checkCancellation();
            std::optional<MediaSample> sample = source ? source() : std::nullopt;
            if (!sample) break;
            waitUntilReady(input, writer);
            if (!input.appendSample(*sample)) throwWriterError(writer);
        }
    }
    input.finish();
}

}  // namespace

AssetWriter::AudioSettings aacSettings() {
    AssetWriter::AudioSettings settings;
    settings.channels = 2;
    settings.sampleRate = 48000;
    settings.bitRate = 128000;
    return settings;
}

AssetWriter::Input* makeInput(AssetWriter& writer, const Configuration& configuration) {
    const std::optional<AssetWriter::AudioSettings> settings =
        configuration.copyCompatible ? std::nullopt : std::optional(aacSettings());
    // Copying needs the source's format; without it the writer refuses the input.
    if (configuration.copyCompatible && !configuration.sourceFormatHint) return nullptr;
    AssetWriter::Input* input = writer.addAudioInput(settings, configuration.sourceFormatHint);
    return input;
}

void append(const std::vector<SampleSource>& readerOutputs, AssetWriter::Input& writerInput, AssetWriter& writer) {
    pump(readerOutputs, writerInput, writer);
}

}  // namespace kivo::NativeAudioWriter
