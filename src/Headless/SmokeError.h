#pragma once

// The smoke runner's own errors: one domain, "KivoVideoSmoke", codes from SmokeErrorCode. The
// join-queue case's injected failure keeps the domain its trace names ("JoinQueueSmoke").

#include "Platform/Foundation/Error.h"

namespace kivo {

enum class SmokeErrorCode {
    missingStreams = 1,     // an output lacks the video or audio track it must have
    outputNotAFile = 2,     // the output path holds something that is not a plain file
    missingVideoTrack = 10, // a join output without a video track
};

class SmokeError : public Error {
public:
    SmokeError(SmokeErrorCode code, QString message, QString cause = {})
        : Error(QStringLiteral("KivoVideoSmoke"), static_cast<int>(code), std::move(message), std::move(cause)) {}
};

// The join-queue smoke case's injected failure: domain "JoinQueueSmoke", code 1.
inline Error joinQueueInjectedFailure() {
    return Error(QStringLiteral("JoinQueueSmoke"), 1, QStringLiteral("injected failure"));
}

}  // namespace kivo
