#pragma once

// The FFmpeg libraries' own messages ("[h264 @ 0x...] ...") go to the media log area
// ("kivo.media") at the matching level instead of straight to standard error: errors as critical,
// warnings as warnings, information as info, the rest as debug. Messages below warnings are not
// even formatted unless the area is turned on for them (QT_LOGGING_RULES="kivo.media.debug=true").
//
// A Capture gathers besides the lines that chosen libav objects log (a decoder's errors, a
// filter's findings), whatever the libraries' threshold and the area's rules, from whichever
// thread logs them.

#include <QStringList>

#include <cstdint>
#include <memory>

struct AVCodecContext;

namespace kivo::LibavLog {

// Installs the route (once per process; later calls do nothing). Call before the first libav use.
void install();

class Capture {
public:
    // Installs the route (install()) and gathers from now on until destroyed.
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Gathers the lines at `level` (AV_LOG_ERROR, ...) or above that `decoder` logs, and the
    // copies of it that frame threads decode on (they log as themselves): they are known by the
    // context's opaque field, which this sets. Call before the decoder is opened.
    void watchDecoder(AVCodecContext* decoder, int level);
    // Gathers the lines at `level` or above that `object` logs (a libav object, whose first member
    // is its AVClass: a filter's context or its private one).
    void watch(const void* object, int level);
    // Stops gathering what `object` logs (before it is freed: another object may take its place).
    void forget(const void* object);

    // The lines gathered, in the order they were logged, each as libav prints it ("[h264 @
    // 0x...] text") without its line break.
    QStringList lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::LibavLog
