#pragma once

// The smoke runner's cases. Each writes its own lines, its result line among them, through the
// runner's line sink, and catches its own errors (writing its failure line).

#include "Headless/SmokeTestHarness.h"

namespace kivo::SmokeTestCases {

struct Context {
    const SmokeTestHarness::Environment& environment;
    const QStringList& inputs;
    const SmokeTestHarness::LineSink& log;
};

void joinQueue(const Context& context);
void nativeJoin(const Context& context);
void join(const Context& context);
void thumb(const Context& context);
void faceFind(const Context& context);
void optimize(const Context& context);
void watermark(const Context& context);

}  // namespace kivo::SmokeTestCases
