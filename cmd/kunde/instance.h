// One run per working folder: a second start of the program on a folder that
// a run already uses must not start a second agent there (two writers on one
// log and one node folder). The run holds its folder (a lock of the folder's
// "kunde.lock" on Linux, a named mutex of the user's session on Windows) and,
// in window mode, takes a second start's request to show its window again
// (through the folder's "kunde.sock" on Linux, a message-only window on
// Windows). One file per system (instance_linux.cpp, instance_windows.cpp).
//
// Thread rules: holdFolder and askToShow on the start task; the show
// function runs on a thread of the hold's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kundeapp {

// This run's hold on its working folder, released when destroyed or when the
// process ends in any way.
class FolderHold {
 public:
  virtual ~FolderHold() = default;
  // From now on a second start's request calls show.
  virtual void OnShow(std::function<void()> show) = 0;
};

// The hold on stateDir (which is made if missing), or nullptr when another
// run holds it. Where the system cannot lock the folder at all, the hold
// holds nothing and the run goes on as before.
std::unique_ptr<FolderHold> holdFolder(const std::string& stateDir);

// Asks the run that holds stateDir to show its window again; true when that
// run has taken the request (false: it runs without a window, or has gone).
bool askToShow(const std::string& stateDir);

}  // namespace kundeapp
