#include "Services/NativeJoinRenderPipeline.h"
#include "Services/NativeAudioWriter.h"
