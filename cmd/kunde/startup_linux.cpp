// Start-up on Linux: SIGINT and SIGTERM are the interrupt.
#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kundeapp {
namespace {

int interruptPipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(interruptPipe[1], &b, 1);
}

}  // namespace

void initProcess() {
  // A peer that goes away must never kill the program through a write.
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

base::ContextPtr interruptContext() {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return ctx;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  // The Go runtime of the mesh node runs threads with small stacks: a signal
  // that lands on one must run on the alternate stack.
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([ctx] {
    char b;
    if (::read(interruptPipe[0], &b, 1) != 1) return;
    ctx->Cancel();
    if (::read(interruptPipe[0], &b, 1) == 1) {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGINT);
    }
  }).detach();
  return ctx;
}

void runEnded() {}

}  // namespace kundeapp
