#pragma once

// The two ways an ExportSession writes its file (internal to the export session).

#include "Platform/Foundation/Error.h"
#include "Platform/Media/ExportSession.h"

#include "Platform/Foundation/Task.h"

#include <atomic>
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

    void checkCancelled() const {
        if (cancellation->isCancelled()) throw CancellationError();
    }
};

// Decodes, renders and encodes. Throws on failure (libav errors as LibavError).
void writeReencoded(const Job& job);
// Copies packets. Throws on failure.
void writePassthrough(const Job& job);

}  // namespace kivo::exportdetail
