// Opens the default browser on Linux with xdg-open. The URL is handed over as
// one argument of the program (no shell), so no character in it can change
// what runs.
#include "ui/ui.h"

#include <spawn.h>
#include <cerrno>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace ui {

void OpenBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reap the child whenever it ends, so it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace ui
