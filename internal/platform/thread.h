// Names of the program's own threads, as the system's tools show them.
//
// Thread rules: no state; NameThread names the thread that calls it.
#pragma once

namespace platform {

// Gives the calling thread a short name (at most 15 characters) for top
// and perf; where the system has no such name, nothing happens.
void NameThread(const char* name);

}  // namespace platform
