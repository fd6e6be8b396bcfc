#pragma once

// The FFmpeg libraries' own messages ("[h264 @ 0x...] ...") go to the media log area
// ("kivo.media") at the matching level instead of straight to standard error: errors as critical,
// warnings as warnings, information as info, the rest as debug. Messages below warnings are not
// even formatted unless the area is turned on for them (QT_LOGGING_RULES="kivo.media.debug=true").

namespace kivo::LibavLog {

// Installs the route (once per process; later calls do nothing). Call before the first libav use.
void install();

}  // namespace kivo::LibavLog
