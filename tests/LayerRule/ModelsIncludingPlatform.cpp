// A Models file may use its own layer and the Platform layer below it.
#include "Models/VideoItem.h"
#include "Platform/Foundation/Error.h"

int kivoLayerProbeDown() { return 0; }
