// Loaded ahead of the program under test (LD_PRELOAD): writes one line
// "SIGNAL FLAGS" per handler that the program installs for SIGINT or SIGTERM
// to the file named in KUNDE_TEST_SIGACTIONS, then installs it as asked.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  using Fn = int (*)(int, const struct sigaction*, struct sigaction*);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sigaction"));
  const char* path = std::getenv("KUNDE_TEST_SIGACTIONS");
  if (path && act && (sig == SIGINT || sig == SIGTERM) && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%d %d\n", sig, act->sa_flags);
      std::fclose(f);
    }
  }
  return next(sig, act, old);
}
