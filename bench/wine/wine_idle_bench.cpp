// The idle cost of kunde.exe under Wine with the car sockets open: a car in
// its namespace behind the veth pair, a control session from the workshop
// side, the main socket and one per-port socket (opened by a datagram that
// the car echoes), with -tunnel also a TCP tunnel to the car's echo after
// one round trip, then nothing but the workshop's ping every 5 s. Over the
// idle time it takes the CPU time and the wake-ups (context switches) of
// every thread of kunde.exe and of the Wine server, from /proc. Several
// programs (label=KUNDE_EXE) take turns, the order rotating from round to
// round; min / median / max per program.
//
//   wine_idle_bench [-rounds N] [-idle S] [-tunnel 0|1] [label=]KUNDE_EXE ... WINEPREFIX
#include "carsim.h"
#include "netns.h"
#include "winebench.h"
#include "workshop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using winebench::Proc;
using namespace std::chrono_literals;

const auto kCar = asio::ip::make_address_v4("169.254.20.2");
constexpr uint16_t kPort = 17101;

std::string readProc(const fs::path& p) {
  std::string s;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// The first process whose name begins with comm and that passes pred; -1
// if none. (The kernel keeps 15 bytes of a name; the Wine server's is
// "wineserver64" on 64-bit systems.)
template <class Pred>
pid_t findProcess(std::string comm, Pred pred) {
  comm.resize(std::min<size_t>(comm.size(), 15));
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = readProc(e.path() / "comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    if (c.rfind(comm, 0) == 0 && pred(static_cast<pid_t>(std::stol(name)))) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

pid_t groupOf(pid_t pid) {
  std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 2));
  std::string state, ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(std::stol(pgrp));
}

bool hasEnv(pid_t pid, const std::string& entry) {
  std::string env = readProc("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// CPU seconds and context switches (voluntary and not), over all threads.
struct Usage {
  double cpu = 0;
  long long switches = 0;
  int threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::string sched = readProc(t.path() / "schedstat");
    if (sched.empty()) continue;  // a thread that ended meanwhile
    u.cpu += std::stod(sched.substr(0, sched.find(' '))) / 1e9;
    std::istringstream status(readProc(t.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.switches += std::stoll(line.substr(line.find(':') + 1));
    ++u.threads;
  }
  return u;
}

struct Idle {
  double exeCpu, exeWakeups, serverCpu, serverWakeups;  // % of a core, per second
  int threads;
};

std::string spread(std::vector<double> v, const char* fmt) {
  if (v.empty()) return "failed";
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char b[160], f[64];
  std::snprintf(f, sizeof f, "%s / %s / %s", fmt, fmt, fmt);
  std::snprintf(b, sizeof b, f, v.front(), med, v.back());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 3;
  int idleSeconds = 20;
  bool tunnel = false;
  int a = 1;
  for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
    std::string f = argv[a];
    if (f == "-rounds") rounds = std::max<size_t>(1, std::stoul(argv[a + 1]));
    else if (f == "-idle") idleSeconds = std::max(1, std::stoi(argv[a + 1]));
    else if (f == "-tunnel") tunnel = std::stoi(argv[a + 1]) != 0;
    else break;
  }
  if (argc - a < 2) {
    std::fprintf(stderr, "usage: %s [-rounds N] [-idle S] [-tunnel 0|1] [label=]KUNDE_EXE ... WINEPREFIX\n", argv[0]);
    return 2;
  }
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "network namespaces: %s\n", why.c_str());
    return 1;
  }
  struct Program {
    std::string label, exe;
    std::vector<Idle> runs;
  };
  std::vector<Program> programs;
  for (int i = a; i < argc - 1; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) programs.push_back({arg, arg, {}});
    else programs.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}});
  }
  const std::string prefix = argv[argc - 1];
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
  ::unsetenv("DISPLAY");

  netns::Lab lab;
  std::string lap = lab.Add("ilap"), carNs = lab.Add("icar");
  lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  if (!lab.error().empty()) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 1;
  }
  carsim::Car car(carNs, {});
  fs::path tmp = fs::temp_directory_path() / ("kunde-wine-idle-" + std::to_string(::getpid()));
  fs::create_directories(tmp);

  auto run = [&](const std::string& exe) -> std::optional<Idle> {
    winebench::startWineIn(lap);
    fs::remove_all(tmp / "state");
    std::string win = "Z:" + (tmp / "state").string();
    std::replace(win.begin(), win.end(), '/', '\\');
    std::optional<Idle> got;
    {
      Proc k({"ip", "netns", "exec", lap, "wine", exe, "-nogui", "-code", "123456", "-state", win, "-control",
              "direct://127.0.0.1:" + std::to_string(kPort) + "?werkstatt=127.0.0.1"},
             tmp / "out");
      if (!k.waitFor("Mit Quazeno® verbunden", 60s) || !k.waitFor("Auto gefunden", 60s)) {
        std::fprintf(stderr, "%s did not come up under Wine or found no car\n", exe.c_str());
      } else {
        netns::Workshop w(lap, "127.0.0.1", kPort);
        const std::vector<uint8_t> diag = {0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x0E, 0x80, 0x00, 0x10};
        bool ready = w.Greet("CTRL", "123456").value_or("") == "OK" && w.SendUDP(50000, false, kCar, 13400, diag);
        // The car's echo on the per-port socket: both car sockets are open.
        bool echoed = false;
        for (std::optional<netns::UFrame> u; ready && !echoed && (u = w.NextU(20s));)
          echoed = !u->main && u->dstPort == 50000;
        ready = ready && echoed;
        std::optional<netns::Workshop> t;
        if (ready && tunnel) {
          t.emplace(lap, "127.0.0.1", kPort);
          ready = t->Greet("TCP", "169.254.20.2:13400").value_or("") == "OK" && t->Send("echo") &&
                  t->ReadN(4) == std::vector<uint8_t>{'e', 'c', 'h', 'o'};
        }
        pid_t exePid = findProcess(fs::path(exe).filename().string(), [&](pid_t p) { return groupOf(p) == k.pid; });
        pid_t server = findProcess("wineserver", [&](pid_t p) { return hasEnv(p, "WINEPREFIX=" + prefix); });
        if (!ready || exePid < 0 || server < 0) {
          std::fprintf(stderr, "session %s, kunde.exe process %d, Wine server %d\n", ready ? "open" : "failed",
                       static_cast<int>(exePid), static_cast<int>(server));
        } else {
          std::this_thread::sleep_for(2s);  // the start settles
          auto e0 = usageOf(exePid), s0 = usageOf(server);
          auto t0 = Clock::now();
          for (int s = 0; s < idleSeconds; ++s) {
            std::this_thread::sleep_for(1s);
            // The session stays open; its status frames stay unread (a few
            // hundred bytes every 2 s).
            if (s % 5 == 4) w.SendFrame('p', std::vector<uint8_t>{'i'});
          }
          auto e1 = usageOf(exePid), s1 = usageOf(server);
          double secs = std::chrono::duration<double>(Clock::now() - t0).count();
          got = Idle{100 * (e1.cpu - e0.cpu) / secs, (e1.switches - e0.switches) / secs,
                     100 * (s1.cpu - s0.cpu) / secs, (s1.switches - s0.switches) / secs, e1.threads};
        }
      }
    }
    winebench::stopWine();
    return got;
  };

  bool failed = false;
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < programs.size(); ++k) {
      auto& p = programs[(r + k) % programs.size()];
      auto got = run(p.exe);
      if (!got) {
        failed = true;
        std::printf("round %zu  %-12s failed\n", r + 1, p.label.c_str());
        continue;
      }
      p.runs.push_back(*got);
      std::printf("round %zu  %-12s kunde.exe %.3f %% %.0f/s (%d threads)   wineserver %.3f %% %.0f/s\n", r + 1,
                  p.label.c_str(), got->exeCpu, got->exeWakeups, got->threads, got->serverCpu, got->serverWakeups);
      std::fflush(stdout);
    }
  }
  fs::remove_all(tmp);

  std::printf("\nIdle %d s with a control session, the main and one per-port car socket%s, %zu rounds\n",
              idleSeconds, tunnel ? " and a tunnel" : "", rounds);
  std::printf("%% of a core and context switches per second, min / median / max:\n");
  for (const auto& p : programs) {
    auto col = [&](auto f) {
      std::vector<double> v;
      for (const auto& i : p.runs) v.push_back(f(i));
      return v;
    };
    std::printf("  %-12s kunde.exe   CPU %s %%   wake-ups %s /s\n", p.label.c_str(),
                spread(col([](const Idle& i) { return i.exeCpu; }), "%.3f").c_str(),
                spread(col([](const Idle& i) { return i.exeWakeups; }), "%.0f").c_str());
    std::printf("  %-12s wineserver  CPU %s %%   wake-ups %s /s\n", "",
                spread(col([](const Idle& i) { return i.serverCpu; }), "%.3f").c_str(),
                spread(col([](const Idle& i) { return i.serverWakeups; }), "%.0f").c_str());
  }
  return failed ? 1 : 0;
}
