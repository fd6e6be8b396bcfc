/*
 * Hands the process arguments to the application and returns its status.
 */
#include "App/KivoVideoApp.h"

int main(int argc, char* argv[]) { return kivo::KivoVideoApp::exec(argc, argv); }
