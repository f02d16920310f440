// One run per working folder: a second start of the program on a folder that
// a run already uses must not start a second agent there (two writers on one
// log and one node folder). The run holds its folder (a lock of the folder's
// "kunde.lock" on Linux, a named mutex of the user's session on Windows) and,
// in window mode, takes a second start's request to show its window again
// (through the folder's "kunde.sock" on Linux, a message-only window on
// Windows). One file per system (instance_linux.cpp, instance_windows.cpp),
// and the second start's hand-over loop that both share (instance.cpp).
//
// Thread rules: holdFolder and askToShow on the start task; the show
// function runs on threads of the hold's own, several at a time.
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
  // From now on a second start's request calls show, which says whether it
  // showed the window or page.
  virtual void OnShow(std::function<bool()> show) = 0;
};

// What the run that holds a folder answered a second start.
enum class ShowAnswer {
  Shown,     // it showed its window or page
  NotShown,  // it runs but had nothing to show (its window not yet made, or closing)
  NoAnswer,  // nobody to ask: a run without window mode, or one that has just started or gone
};

// The hold on stateDir (which is made if missing), or nullptr when another
// run holds it. Where the system cannot lock the folder at all, the hold
// holds nothing and the run goes on as before.
std::unique_ptr<FolderHold> holdFolder(const std::string& stateDir);

// Asks the run that holds stateDir, once, to show its window again.
ShowAnswer askToShow(const std::string& stateDir);

// For a second start in window mode: until the running program has shown its
// window or page, or has let go of the folder (it was ending), asks it again
// and tries to take the folder. The hold when it was taken; nullptr with
// shown telling whether the running program showed itself.
std::unique_ptr<FolderHold> handOverOrHold(const std::string& stateDir, bool& shown);

}  // namespace kundeapp
