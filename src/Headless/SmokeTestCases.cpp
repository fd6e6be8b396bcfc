#include "Headless/SmokeTestCases.h"

// Every case now lives in a file of its own (Smoke*Case*.cpp).
