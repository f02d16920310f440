// Keeping Linux awake: a "sleep:idle" inhibitor of logind in "block" mode,
// held by systemd-inhibit while it runs. Its command waits for the end of a
// pipe from this program, so the inhibitor also ends when the program ends
// in any way. Without systemd-inhibit or without logind in the session, the
// program runs as before and says so once in its log; nothing here loads or
// needs D-Bus.
#include "platform/awake.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {
namespace {

class Inhibitor : public SleepBlocker {
 public:
  explicit Inhibitor(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  ~Inhibitor() override { KeepAwake(false); }

  void KeepAwake(bool on) override {
    std::unique_ptr<Holder> old;
    {
      std::lock_guard lk(mu_);
      if (on && holder_ && !holder_->ended) return;
      old = std::move(holder_);
      if (on) holder_ = start();
    }
    if (old) finish(*old);
  }

 private:
  // One systemd-inhibit and the thread that learns of its end.
  struct Holder {
    pid_t pid = -1;
    int pipeW = -1;  // its command's standard input; closing it ends the command
    bool ended = false;  // under mu_
    std::thread watch;
  };

  // Call with mu_ held.
  std::unique_ptr<Holder> start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // It gets nothing else of ours: a socket it held would keep its port
    // taken after the program closed its own copy.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const char* argv[] = {"systemd-inhibit", "--what=sleep:idle", "--mode=block", "--who=Quazeno® Remote",
                          "--why=Der Techniker arbeitet am Auto.", "cat", nullptr};
    auto h = std::make_unique<Holder>();
    int rc = ::posix_spawnp(&h->pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    if (rc != 0) {
      ::close(p[1]);
      noteOnceLocked(std::string("systemd-inhibit fehlt (") + std::strerror(rc) + ")");
      return nullptr;
    }
    h->pipeW = p[1];
    h->watch = std::thread([this, hp = h.get()] { watch(hp); });
    return h;
  }

  // Waits for the end of h's process without reaping it (its number stays
  // taken until finish, which may still signal it).
  void watch(Holder* h) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(h->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    if (h->ended) return;  // ended by finish
    h->ended = true;
    noteOnceLocked("keine Sitzungsverwaltung (logind) erreichbar");
  }

  void finish(Holder& h) {
    {
      std::lock_guard lk(mu_);
      h.ended = true;
    }
    ::close(h.pipeW);
    ::kill(h.pid, SIGTERM);
    h.watch.join();
    while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  void noteOnceLocked(const std::string& why) {
    if (noted_) return;
    noted_ = true;
    note_("Hinweis: Der Laptop kann während der Diagnose in den Ruhezustand gehen – " + why +
          ". Bitte ihn bis zum Ende wach halten.");
  }

  const std::function<void(const std::string&)> note_;
  std::mutex mu_;
  std::unique_ptr<Holder> holder_;
  bool noted_ = false;
};

}  // namespace

std::unique_ptr<SleepBlocker> NewSleepBlocker(std::function<void(const std::string& line)> note) {
  return std::make_unique<Inhibitor>(std::move(note));
}

}  // namespace platform
