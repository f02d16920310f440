// The hand-over of a second start, the same on every system: the running
// program is asked to show itself until it has, or until it has let go of
// the folder, which this start then takes.
#include "instance.h"

#include <chrono>
#include <thread>

namespace kundeapp {

using namespace std::chrono_literals;

std::unique_ptr<FolderHold> handOverOrHold(const std::string& stateDir, bool& shown) {
  // A run that has just taken the folder opens its way to be asked a moment
  // later; one that never answers runs without window mode.
  constexpr auto kNoAnswerLimit = 3s;
  // A run that answers but shows nothing makes its window (the web view's
  // first start may take half a minute) or closes (its agent leaves the mesh
  // within seconds).
  constexpr auto kNotShownLimit = 60s;
  shown = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (auto hold = holdFolder(stateDir)) return hold;
    ShowAnswer a = askToShow(stateDir);
    if (a == ShowAnswer::Shown) {
      shown = true;
      return nullptr;
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    if (waited > (a == ShowAnswer::NoAnswer ? kNoAnswerLimit : kNotShownLimit)) return nullptr;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace kundeapp
