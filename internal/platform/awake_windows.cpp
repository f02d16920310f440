// Keeping Windows awake: ES_SYSTEM_REQUIRED as a continuous thread execution
// state. The state belongs to the thread that sets it, so every call comes
// from one thread of the blocker's own, started at the first request.
#include "platform/awake.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {
namespace {

class ExecutionState : public SleepBlocker {
 public:
  explicit ExecutionState(std::function<void(const std::string&)> note) : note_(std::move(note)) {}

  ~ExecutionState() override {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void KeepAwake(bool on) override {
    {
      std::lock_guard lk(mu_);
      want_ = on;
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    cv_.notify_all();
  }

 private:
  void serve() {
    bool held = false;
    for (;;) {
      std::optional<bool> want;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return want_ || stop_; });
        if (stop_) break;
        want = std::exchange(want_, std::nullopt);
      }
      if (*want == held) continue;
      held = *want;
      if (SetThreadExecutionState(ES_CONTINUOUS | (held ? ES_SYSTEM_REQUIRED : 0)) == 0 && held && !noted_) {
        noted_ = true;
        note_("Hinweis: Der Laptop kann während der Diagnose in den Ruhezustand gehen – Windows nimmt die "
              "Anforderung nicht an. Bitte ihn bis zum Ende wach halten.");
      }
    }
    if (held) SetThreadExecutionState(ES_CONTINUOUS);
  }

  const std::function<void(const std::string&)> note_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> want_;  // the newest request not yet applied
  bool stop_ = false;
  bool noted_ = false;  // serve's thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SleepBlocker> NewSleepBlocker(std::function<void(const std::string& line)> note) {
  return std::make_unique<ExecutionState>(std::move(note));
}

}  // namespace platform
