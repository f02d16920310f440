/*
 * Creates throwaway network namespaces for tests by running the ip tool through Sh, and runs code
 * inside them. Each name carries the tag and the creating process id, so a Lab first deletes
 * namespaces whose process is gone. It then deletes what it added, in reverse order. Enter moves
 * only the calling thread; In does that on a fresh thread.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace netns {
namespace {

constexpr const char* kTag = "qzt";  // every namespace of these tests starts with it

// Names are "qzt<pid>-<short>": a namespace whose pid is gone is a leftover.
void removeLeftovers() {
  std::error_code ec;
  // The error_code form makes a missing /var/run/netns give no entries rather than throw.
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string n = e.path().filename();
    if (n.rfind(kTag, 0) != 0) continue;
    auto dash = n.find('-');
    if (dash == std::string::npos) continue;
    // The pid sits between the three tag characters and the dash: "qzt4711-car" gives 4711. Text
    // atoi cannot read gives 0, which counts as gone.
    pid_t pid = static_cast<pid_t>(std::atoi(n.substr(3, dash - 3).c_str()));
    // Signal 0 only tests whether the process exists; EPERM means it exists under another user, so
    // its namespaces are kept.
    if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) continue;
    Sh("ip netns del " + n);
  }
}

}  // namespace

int Sh(const std::string& cmd) {
  // Output is discarded; a command still running after 10 seconds is stopped by timeout and yields
  // nonzero.
  std::string full = "timeout 10 " + cmd + " >/dev/null 2>&1";
  int rc = std::system(full.c_str());
  // -1 when the command did not exit normally, for example when it died by a signal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Usable() {
  if (geteuid() != 0) return "these tests need root (network namespaces)";
  if (Sh("ip -V") != 0) return "iproute2 ('ip') is missing";
  // The probe is made and deleted again to prove that creation works, not just that ip is
  // installed.
  std::string probe = std::string(kTag) + std::to_string(getpid()) + "-probe";
  if (Sh("ip netns add " + probe) != 0) return "cannot create a network namespace";
  Sh("ip netns del " + probe);
  return {};
}

Lab::Lab() : prefix_(std::string(kTag) + std::to_string(getpid()) + "-") { removeLeftovers(); }

Lab::~Lab() {
  // made_ holds only names Add created successfully.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) Sh("ip netns del " + *it);
}

std::string Lab::Add(const std::string& shortName) {
  std::string n = prefix_ + shortName;
  // Clears a same-named namespace left by an earlier run that had the same pid; a failure here is
  // ignored.
  Sh("ip netns del " + n);
  if (Sh("ip netns add " + n) != 0) {
    // The name is returned even on failure but not put in made_, so the destructor skips it; later
    // steps on it fail and only the first failure is kept.
    if (err_.empty()) err_ = "ip netns add " + n + " failed";
    return n;
  }
  made_.push_back(n);
  Ip(n, "link set lo up");
  return n;
}

bool Lab::Ip(const std::string& ns, const std::string& args) {
  std::string cmd = "ip -n " + ns + " " + args;
  if (Sh(cmd) == 0) return true;
  if (err_.empty()) err_ = cmd + " failed";
  return false;
}

void Lab::Link(const std::string& nsA, const std::string& ifA, const std::string& addrA, const std::string& nsB,
               const std::string& ifB, const std::string& addrB) {
  std::string cmd = "ip link add " + ifA + " netns " + nsA + " type veth peer name " + ifB + " netns " + nsB;
  if (Sh(cmd) != 0) {
    if (err_.empty()) err_ = cmd + " failed";
    return;
  }
  for (auto [ns, ifn, addr] : {std::tuple{nsA, ifA, addrA}, std::tuple{nsB, ifB, addrB}}) {
    if (!addr.empty()) Ip(ns, "addr add " + addr + " brd + dev " + ifn);
    Ip(ns, "link set " + ifn + " up");
  }
}

Enter::Enter(const std::string& ns) {
  // thread-self rather than self, because setns moves only this thread and the way back must be
  // this thread's own namespace.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  // The namespace stays entered after its descriptor is closed.
  if (fd >= 0) close(fd);
}

Enter::~Enter() {
  if (home_ >= 0) {
    if (ok_ && setns(home_, CLONE_NEWNET) != 0) std::abort();  // never leave a thread in a test namespace
    close(home_);
  }
}

void In(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failed;
  // failed is written only on this thread and read only after join, which orders the two.
  std::thread t([&] {
    Enter e(ns);
    if (!e.ok()) {
      failed = std::make_exception_ptr(std::runtime_error("setns " + ns + " failed"));
      return;
    }
    try {
      fn();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace netns
