#pragma once

// The engines' own errors that carry a message: one domain, "KivoVideo.Engines", codes from
// EngineErrorCode. The message-less errors users see (VideoErrors.h) and the intro/outro
// engine's "KivoVideo" errors keep their domains.

#include "Platform/Foundation/Error.h"

namespace kivo {

enum class EngineErrorCode {
    outputIsSource = 1,       // an output would replace (or is) its own source
    folderNotWritable = 2,    // the output's folder cannot be written to
    missingSource = 3,        // a source file is not there
    malformedToolOutput = 4,  // ffprobe's answer could not be read
    unreadableSource = 5,     // a source file cannot be read
    folderNotCreated = 6,     // a work folder could not be created
    sourceNotKept = 7,        // replacing a source would lose its container or some of its streams
    damagedSource = 8,        // a source's data does not decode where it is used
    notJoined = 9,            // no route could join a clip as it is (the message names it and why)
};

class EngineError : public Error {
public:
    EngineError(EngineErrorCode code, QString message, QString cause = {})
        : Error(QStringLiteral("KivoVideo.Engines"), static_cast<int>(code), std::move(message), std::move(cause)) {}
    EngineErrorCode value() const noexcept { return static_cast<EngineErrorCode>(code()); }
};

}  // namespace kivo
