#pragma once

namespace kivo::KivoVideoApp {

// Creates the application and its one window, runs the event loop, and returns the exit status.
int exec(int argc, char* argv[]);

}  // namespace kivo::KivoVideoApp
