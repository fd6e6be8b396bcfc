#pragma once

// The two ways an ExportSession writes its file (internal to the export session).

#include "Platform/Foundation/Error.h"
#include "Platform/Media/ExportSession.h"

#include "Platform/Foundation/Task.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kivo::exportdetail {

struct Job {
    const Composition* composition = nullptr;
    ExportPreset preset = ExportPreset::highestQuality;
    QString outputPath;
    bool optimizeForNetworkUse = true;
    const VideoComposition* videoComposition = nullptr;  // null: frames keep their own timing and size
    std::shared_ptr<CancellationState> cancellation;
    std::atomic<float>* progress = nullptr;
    bool* createdOutput = nullptr;  // set once the output file exists
    std::int64_t* packetsWritten = nullptr;  // counted by the output file

    void checkCancelled() const {
        if (cancellation->isCancelled()) throw CancellationError();
    }
};

// The test hooks' settings (ExportSession.h): the source decoders' thread count, and the result a
// test gives a source read (0 when no hook is set).
int decoderThreads();
int readHookResult(const ExportReadStep& step);

// Decodes, renders and encodes. Throws on failure (libav errors as LibavError).
void writeReencoded(const Job& job);
// Copies packets. Throws on failure.
void writePassthrough(const Job& job);

}  // namespace kivo::exportdetail
