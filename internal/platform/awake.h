// Keeping the system from going to sleep on idle while the technician works
// on the car (the display may still turn off): a thread execution state on
// Windows, a sleep and idle inhibitor of logind on Linux.
//
// Thread rules: KeepAwake may be called from any thread, but not from two at
// once; the calls take effect in their order. The note function may be called
// on a thread of the blocker's own, until the blocker is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class SleepBlocker {
 public:
  // Lets the system sleep on idle again.
  virtual ~SleepBlocker() = default;
  // true: from now on the system must not sleep on idle; false: it may again.
  virtual void KeepAwake(bool on) = 0;
};

// The system's own blocker. note receives a finished German log line when
// the system cannot be kept awake (once per blocker).
std::unique_ptr<SleepBlocker> NewSleepBlocker(std::function<void(const std::string& line)> note);

}  // namespace platform
