// C++ exceptions in a program that carries the Go runtime of the mesh bridge:
// thrown and caught on the main thread and on other threads after the runtime
// has started, also on threads that have called into Go and while other
// threads wait inside a Go call. Go installs its own exception handlers on
// Windows; ours must still unwind and be caught where they belong.
// Usage: tsnet_exceptions_test [NODE-FOLDER]. Prints one line per check and
// "ok" at the end; exit code 0 only when every check passed.
#include "tsnetbridge.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> failures{0};

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "pass" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) failures.fetch_add(1);
}

struct Fault : std::runtime_error {
  int n;
  explicit Fault(int v) : std::runtime_error("fault " + std::to_string(v)), n(v) {}
};

// Throws through a few frames of its own and catches it; true when the
// exception arrived whole.
[[gnu::noinline]] void thrower(int depth, int v) {
  if (depth == 0) throw Fault(v);
  thrower(depth - 1, v);
}

bool throwAndCatch(int v) {
  try {
    thrower(8, v);
  } catch (const Fault& f) {
    return f.n == v && std::string(f.what()) == "fault " + std::to_string(v);
  } catch (...) {
    return false;
  }
  return false;
}

// A Go call that fails: sets the thread's error message in Go.
bool goCallFails() {
  char buf[128];
  if (qz_tsnet_listener_close(987654) != 0) return false;  // unknown handles close quietly
  if (qz_tsnet_listen(987654, 7100) != -1) return false;
  return qz_tsnet_errmsg(buf, sizeof buf) > 0 && std::string(buf) == "tsnetbridge: unknown handle";
}

}  // namespace

int main(int argc, char** argv) {
  // Any call into the archive waits until the Go runtime has started.
  int call = qz_tsnet_call_new();
  check(call > 0, "Go runtime started (call handle " + std::to_string(call) + ")");

  check(throwAndCatch(1), "exception on the main thread");
  check(goCallFails() && throwAndCatch(2), "exception on the main thread after a Go call");

  // A thread that waits inside Go the whole time: up on a node whose call is
  // cancelled only at the end, so the runtime is busy meanwhile.
  const char* dir = argc > 1 ? argv[1] : "exceptions-test-node";  // the node's folder
  int node = qz_tsnet_new(dir, "exceptions-test", "", "http://127.0.0.1:9", 1);
  check(node > 0, "node created");
  std::atomic<int> upResult{0};
  std::thread waiter([&] { upResult = qz_tsnet_up(node, call, 0); });

  std::vector<std::thread> threads;
  std::atomic<int> caught{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &caught] {
      bool ok = true;
      for (int k = 0; k < 200; ++k) {
        if (k % 50 == 0) ok = ok && goCallFails();  // this thread has been in Go
        ok = ok && throwAndCatch(1000 * i + k);
      }
      if (ok) caught.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  check(caught.load() == 8, "exceptions on 8 other threads, 200 each, between Go calls (" +
                                std::to_string(caught.load()) + " of 8 threads)");

  // An exception thrown on one thread and rethrown on another.
  std::exception_ptr ep;
  std::thread([&] {
    try {
      thrower(3, 77);
    } catch (...) {
      ep = std::current_exception();
    }
  }).join();
  bool rethrown = false;
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const Fault& f) {
    rethrown = f.n == 77;
  }
  check(rethrown, "exception carried to the main thread and rethrown");

  qz_tsnet_call_cancel(call, 0);
  waiter.join();
  check(upResult.load() == -1, "the waiting Go call ended by its cancel");
  qz_tsnet_call_free(call);
  qz_tsnet_close(node);
  check(throwAndCatch(3), "exception on the main thread after the node closed");

  if (failures.load() != 0) {
    std::printf("%d checks failed\n", failures.load());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
