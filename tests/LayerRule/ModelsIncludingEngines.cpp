// A Models file must not reach up into the Engines layer: this does not compile.
#include "Models/VideoItem.h"
#include "Engines/Join/VideoJoiner.h"

int kivoLayerProbeUp() { return 0; }
