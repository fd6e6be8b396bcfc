#pragma once

// The message-less error enums shared across engines. The user sees
// "The operation couldn’t be completed. (KivoVideo.<Type> error <code>.)".

#include "Platform/Foundation/Error.h"

namespace kivo {

// Cut, encode, optimize, watermark and contact-sheet engines, their tool lookups, and the
// shared media services: missingInput only where a source has no video track.
KIVO_DECLARE_ENUM_ERROR(VideoProcessingError, missingInput = 0, exportFailed = 1);

// The join engine, its routes and the native join route.
KIVO_DECLARE_ENUM_ERROR(VideoJoinerError, missingTrack = 0, exportFailed = 1);

// The native render pipeline.
KIVO_DECLARE_ENUM_ERROR(NativeRenderError, missingInput = 0, exportFailed = 1);

}  // namespace kivo
