// Opens the default browser on Linux with xdg-open. The URL is handed over as
// one argument of the program (no shell), so no character in it can change
// what runs. The browser outlives us as a rule, so it gets nothing of ours but
// standard input, output and error: every other descriptor is closed in the
// child before the program starts.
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
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  pid_t pid;
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0) rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  // Reap the child whenever it ends, so it leaves no zombie; nobody waits for it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace ui
