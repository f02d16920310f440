// The parts of start-up that differ per system (startup_linux.cpp,
// startup_windows.cpp): process settings, the command line as UTF-8, and the
// interrupt context.
//
// Thread rules: initProcess and commandLine are called once, first thing in
// main; interruptContext once after the flags are parsed; runEnded from the
// start task once the run is over.
#pragma once

#include "base/context.h"

#include <string>
#include <vector>

namespace kundeapp {

// Settings of the process that must hold before anything else runs.
void initProcess();

// The arguments after the program name, as UTF-8.
std::vector<std::string> commandLine(int argc, char** argv);

// The interrupt context: cancelled by the first interrupt (Ctrl+C, and the
// system's ways of asking a program to end). A second interrupt ends the
// program at once, the way a user expects of a second Ctrl+C.
base::ContextPtr interruptContext();

// The run has ended and the mesh node has logged out; a system waiting for
// that before ending the session may go on.
void runEnded();

}  // namespace kundeapp
