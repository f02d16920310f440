// Throughput of the TCP tunnel through kunde.exe under Wine against the
// Linux build of the same program, on the same path in the same run: the
// workshop side in the laptop's namespace, the car (echo) behind the veth
// pair, and direct connections to the car as the path's ceiling. With
// -before a second kunde.exe (an older build) takes its turn as well. Each
// round starts every program afresh and runs the paths in turn, the order
// rotating from round to round; every byte that comes back is compared.
// Under Wine the figure is a floor for Windows, not a measure of it.
//
// The car's TCP echo is the bench's own (echo_car.h: two threads per
// connection, splicing), so that the car does not set the pace; the
// simulator's single-threaded echo stays on its second port as one more
// direct path, to show the difference. Every round prints each car
// thread's CPU and the busiest threads of the program (and of Wine's
// server) over the transfer, as a share of a core, and the program's CPU
// time per GiB moved each way (its server's included), which a busy machine
// leaves alone where it spreads the throughput. With -perf PREFIX a
// `perf record -g` and a `perf stat` of the system calls run over each
// transfer of Linux kunde (PREFIX.linux.roundN) and of kunde.exe with its
// Wine server (PREFIX.wine.roundN, .stat beside each): for profiles only,
// since perf slows what it watches. There, kunde.exe's output goes to
// PREFIX.wine.roundN.out, with a trace if WINEDEBUG asks for one.
//
//   wine_tunnel_bench [-rounds N] [-tunnels N] [-before KUNDE_EXE] [-perf PREFIX]
//                     LINUX_KUNDE KUNDE_EXE WINEPREFIX [MiB, default 256]
#include "carsim.h"
#include "echo_car.h"
#include "netns.h"
#include "thread_cpu.h"
#include "winebench.h"
#include "workshop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using winebench::Proc;
using namespace std::chrono_literals;

const char* kCar = "169.254.20.2";
constexpr uint16_t kSimulatorPort = 3496;  // the simulator's echo, beside the bench's car on 13400

// Reads fd to its end of stream into got, one byte larger than expected
// (plain blocking reads, so that the reader is not what limits the path);
// the count, or nullopt on an error, more bytes than expected, or no byte
// for 60 s.
std::optional<size_t> readAll(int fd, std::vector<uint8_t>& got) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t n = 0;
  for (;;) {
    ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    n += static_cast<size_t>(r);
    if (n == got.size()) return std::nullopt;
  }
  return n;
}

// `perf record -g` and `perf stat` of the system calls that move the bytes
// and wait for them, of the given processes while it lives; stopped with
// SIGINT so that perf writes its files out.
class PerfRecord {
 public:
  PerfRecord(const std::vector<pid_t>& pids, const std::string& out) {
    if (out.empty() || pids.empty()) return;
    std::string list;
    for (pid_t p : pids) {
      if (!list.empty()) list += ',';
      list += std::to_string(p);
    }
    std::string calls;
    for (const char* c : {"read", "write", "readv", "writev", "recvfrom", "sendto", "recvmsg", "sendmsg", "splice",
                          "epoll_wait", "epoll_ctl", "poll", "ppoll", "futex", "ioctl", "rt_sigprocmask"})
      calls += std::string(calls.empty() ? "" : ",") + "syscalls:sys_enter_" + c;
    record_ = std::make_unique<Proc>(std::vector<std::string>{"perf", "record", "-g", "-o", out, "-p", list},
                                     out + ".log");
    stat_ = std::make_unique<Proc>(
        std::vector<std::string>{"perf", "stat", "--per-thread", "-e", calls, "-o", out + ".stat", "-p", list},
        out + ".stat.log");
    std::this_thread::sleep_for(1s);  // perf attaches before the transfer starts
  }
  ~PerfRecord() {
    for (auto* p : {record_.get(), stat_.get()}) {
      if (!p || p->pid <= 0) continue;
      ::kill(p->pid, SIGINT);
      ::waitpid(p->pid, nullptr, 0);
      p->pid = -1;
    }
  }

 private:
  std::unique_ptr<Proc> record_, stat_;
};

// What the bench watches during a transfer besides the time.
struct Watch {
  std::vector<pid_t> pids;  // processes whose threads' CPU is measured
  std::string perfOut;      // where perf writes, empty for none
};

struct Transfer {
  double secs = -1;  // negative when a connection failed or bytes came back lost or changed
  std::vector<winebench::ThreadShare> threads;  // the watched processes' threads over the transfer
  double workshopCpu = 0;  // the bench's busiest sending or receiving thread, CPU seconds
  double watchedCpu = 0;   // every thread of the watched processes, CPU seconds
};

// Every connection's slice of data out and back at once; each connection
// carries its own part (data split evenly), echoed and compared after the
// clock has stopped. The receive buffers are made before it starts.
Transfer echo(std::vector<std::unique_ptr<netns::Workshop>>& conns, const std::vector<uint8_t>& data,
              const Watch& watch) {
  const size_t n = conns.size(), part = data.size() / n;
  std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(part + 1));
  std::vector<std::optional<size_t>> got(n);
  std::vector<std::thread> threads;
  std::mutex m;
  Transfer t;
  {
    PerfRecord perf(watch.pids, watch.perfOut);
    auto before = winebench::Snapshot(watch.pids);
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        const uint8_t* p = data.data() + i * part;
        auto& w = *conns[i];
        double sendCpu = 0;
        std::thread writer([&] {
          w.SendAll(p, part);
          w.ShutdownWrite();
          sendCpu = winebench::ThisThreadCpu();
        });
        got[i] = readAll(w.fd(), bufs[i]);
        double receiveCpu = winebench::ThisThreadCpu();
        writer.join();
        std::lock_guard lk(m);
        t.workshopCpu = std::max({t.workshopCpu, sendCpu, receiveCpu});
      });
    }
    for (auto& th : threads) th.join();
    t.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    t.threads = winebench::Shares(before, winebench::Snapshot(watch.pids), t.secs);
    for (const auto& th : t.threads) t.watchedCpu += th.cores * t.secs;
    std::erase_if(t.threads, [](const auto& th) { return th.cores < 0.05; });
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data.data() + i * part;
    if (!got[i] || *got[i] != part || !std::equal(bufs[i].begin(), bufs[i].begin() + long(part), p)) {
      std::fprintf(stderr, "bytes lost or changed\n");
      t.secs = -1;
    }
  }
  return t;
}

Transfer direct(const std::string& lap, uint16_t carPort, size_t tunnels, const std::vector<uint8_t>& data,
                const Watch& watch) {
  std::vector<std::unique_ptr<netns::Workshop>> conns;
  for (size_t i = 0; i < tunnels; ++i) {
    conns.push_back(std::make_unique<netns::Workshop>(lap, kCar, carPort));
    if (!conns.back()->connected()) return {};
  }
  return echo(conns, data, watch);
}

Transfer throughTunnels(const std::string& lap, uint16_t port, size_t tunnels, const std::vector<uint8_t>& data,
                        const Watch& watch) {
  std::vector<std::unique_ptr<netns::Workshop>> conns;
  for (size_t i = 0; i < tunnels; ++i) {
    conns.push_back(std::make_unique<netns::Workshop>(lap, "127.0.0.1", port));
    if (conns.back()->Greet("TCP", std::string(kCar) + ":13400").value_or("") != "OK") return {};
  }
  return echo(conns, data, watch);
}

// "name 0.93, name 0.41": the busiest threads, at most eight.
std::string busiest(const std::vector<winebench::ThreadShare>& threads) {
  std::string s;
  for (size_t i = 0; i < threads.size() && i < 8; ++i) {
    char b[128];
    std::snprintf(b, sizeof b, "%s%s %.2f", i ? ", " : "", threads[i].name.c_str(), threads[i].cores);
    s += b;
  }
  return s.empty() ? "none over 0.05" : s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "failed";
  char b[96];
  std::snprintf(b, sizeof b, "%.2f / %.2f / %.2f", *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 3, tunnels = 1;
  std::string before, perfPrefix;
  int a = 1;
  for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
    std::string f = argv[a];
    if (f == "-rounds") rounds = std::max<size_t>(1, std::stoul(argv[a + 1]));
    else if (f == "-tunnels") tunnels = std::max<size_t>(1, std::stoul(argv[a + 1]));
    else if (f == "-before") before = argv[a + 1];
    else if (f == "-perf") perfPrefix = argv[a + 1];
    else break;
  }
  if (argc - a < 3) {
    std::fprintf(stderr,
                 "usage: %s [-rounds N] [-tunnels N] [-before KUNDE_EXE] [-perf PREFIX] LINUX_KUNDE KUNDE_EXE "
                 "WINEPREFIX [MiB]\n",
                 argv[0]);
    return 2;
  }
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "network namespaces: %s\n", why.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a car's pipe whose other half gave up
  const std::string linuxBin = argv[a], exe = argv[a + 1], winePrefix = argv[a + 2];
  const size_t mib = argc > a + 3 ? std::stoul(argv[a + 3]) : 256;
  ::setenv("WINEPREFIX", winePrefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 0);  // a trace asked for (WINEDEBUG=+server) stays
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
  ::unsetenv("DISPLAY");

  std::vector<uint8_t> data(mib << 20);
  std::mt19937_64 rng(1);
  for (size_t k = 0; k + 8 <= data.size(); k += 8) {
    uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }
  data.resize(data.size() / tunnels * tunnels);

  netns::Lab lab;
  std::string lap = lab.Add("bwlap"), carNs = lab.Add("bwcar");
  lab.Link(lap, "enet0", "169.254.10.1/16", carNs, "car0", "169.254.20.2/16");
  if (!lab.error().empty()) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 1;
  }
  // The simulator answers the program's vehicle search; its own TCP echo
  // moves to its second port, the bench's car takes 13400.
  carsim::Options simulated;
  simulated.tcpPorts = {kSimulatorPort};
  carsim::Car car(carNs, simulated);
  winebench::EchoCar echoCar(carNs, kCar, 13400);
  if (!car.ok() || !echoCar.ok()) {
    std::fprintf(stderr, "the car did not start\n");
    return 1;
  }
  fs::path tmp = fs::temp_directory_path() / ("kunde-wine-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string control = "direct://127.0.0.1:17100?werkstatt=127.0.0.1";
  size_t round = 0;

  auto linuxRun = [&]() -> Transfer {
    fs::remove_all(tmp / "linux");
    Proc k({"ip", "netns", "exec", lap, linuxBin, "-nogui", "-code", "123456", "-state", (tmp / "linux").string(),
            "-control", control},
           tmp / "linux.out");
    if (!k.waitFor("Mit Quazeno® verbunden", 30s) || !k.waitFor("ENET-Kabel an", 30s)) {
      std::fprintf(stderr, "the Linux program did not come up\n");
      return {};
    }
    std::this_thread::sleep_for(200ms);
    Watch w{{k.pid}, {}};
    if (!perfPrefix.empty()) w.perfOut = perfPrefix + ".linux.round" + std::to_string(round + 1);
    return throughTunnels(lap, 17100, tunnels, data, w);
  };
  auto wineRun = [&](const std::string& program) -> Transfer {
    winebench::startWineIn(lap);
    fs::remove_all(tmp / "wine");
    std::string win = "Z:" + (tmp / "wine").string();
    for (auto& c : win)
      if (c == '/') c = '\\';
    Transfer t;
    {
      Proc k({"ip", "netns", "exec", lap, "wine", program, "-nogui", "-code", "123456", "-state", win, "-control",
              control},
             tmp / "wine.out");
      if (!k.waitFor("Mit Quazeno® verbunden", 60s) || !k.waitFor("ENET-Kabel an", 60s)) {
        std::fprintf(stderr, "%s did not come up under Wine\n", program.c_str());
      } else {
        std::this_thread::sleep_for(200ms);
        // The program's own process (Wine names it after the file) and the
        // session's server, which carries part of every socket call.
        std::string name = fs::path(program).filename().string().substr(0, 15);
        Watch w;
        for (pid_t p : {winebench::FindProcess(name, "WINEPREFIX=" + winePrefix),
                        winebench::FindProcess("wineserver64", "WINEPREFIX=" + winePrefix)})
          if (p > 0) w.pids.push_back(p);
        if (!perfPrefix.empty() && program == exe)
          w.perfOut = perfPrefix + ".wine.round" + std::to_string(round + 1);
        t = throughTunnels(lap, 17100, tunnels, data, w);
      }
    }
    if (!perfPrefix.empty() && program == exe) {
      std::error_code ec;  // its output, with whatever trace WINEDEBUG asked for
      fs::copy_file(tmp / "wine.out", perfPrefix + ".wine.round" + std::to_string(round + 1) + ".out",
                    fs::copy_options::overwrite_existing, ec);
    }
    winebench::stopWine();
    return t;
  };

  struct Path {
    std::string name;
    std::function<Transfer()> run;
    std::vector<double> mibs;  // MiB/s each way, one per round that worked
  };
  std::vector<Path> paths;
  paths.push_back({"direct to the car", [&] { return direct(lap, 13400, tunnels, data, {}); }, {}});
  // The simulator's thread is the bench process's only busy thread that
  // lives through the transfer.
  paths.push_back(
      {"direct, simulator", [&] { return direct(lap, kSimulatorPort, tunnels, data, {{::getpid()}, {}}); }, {}});
  paths.push_back({"kunde (Linux)", linuxRun, {}});
  paths.push_back({"kunde.exe (Wine)", [&] { return wineRun(exe); }, {}});
  if (!before.empty()) paths.push_back({"before: kunde.exe", [&] { return wineRun(before); }, {}});
  const size_t linuxPath = 2, firstWine = 3, simulatorPath = 1;
  const double total = double(data.size()) / (1 << 20);
  // Per round, each Wine program's figure divided by the Linux program's.
  std::vector<std::vector<double>> ratios(paths.size());
  std::vector<std::vector<double>> workshopBusiest(paths.size());
  std::vector<std::vector<double>> cpuPerGiB(paths.size());  // the program's CPU seconds per GiB each way
  std::vector<double> carBusiest;  // the bench car's busiest thread, share of a core, over every transfer
  bool failed = false;
  for (; round < rounds; ++round) {
    std::vector<double> got(paths.size(), -1);
    for (size_t k = 0; k < paths.size(); ++k) {
      size_t i = (round + k) % paths.size();
      Transfer t = paths[i].run();
      std::vector<double> carCpu = echoCar.TakeThreadCpu();
      if (t.secs > 0) got[i] = total / t.secs;
      else failed = true;
      std::printf("round %zu  %-20s %s\n", round + 1, paths[i].name.c_str(),
                  t.secs > 0 ? (std::to_string(static_cast<int>(got[i])) + " MiB/s each way").c_str() : "failed");
      if (t.secs > 0 && !carCpu.empty()) {
        std::string s;
        for (double c : carCpu) {
          char b[16];
          std::snprintf(b, sizeof b, " %.2f", c / t.secs);
          s += b;
        }
        carBusiest.push_back(*std::max_element(carCpu.begin(), carCpu.end()) / t.secs);
        std::printf("         car threads (receive, send per connection):%s\n", s.c_str());
      }
      if (t.secs > 0) {
        workshopBusiest[i].push_back(t.workshopCpu / t.secs);
        std::printf("         the bench's busiest sending or receiving thread: %.2f\n", t.workshopCpu / t.secs);
      }
      if (t.secs > 0 && i == simulatorPath && !t.threads.empty())
        std::printf("         simulator's thread: %.2f\n", t.threads.front().cores);
      else if (t.secs > 0 && i != simulatorPath && t.watchedCpu > 0) {
        double perGiB = t.watchedCpu / (total / 1024);
        cpuPerGiB[i].push_back(perGiB);
        std::printf("         program's threads: %s\n", busiest(t.threads).c_str());
        std::printf("         program's CPU: %.2f s per GiB each way\n", perGiB);
      }
      std::fflush(stdout);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (got[i] > 0) paths[i].mibs.push_back(got[i]);
      if (i >= firstWine && got[i] > 0 && got[linuxPath] > 0) ratios[i].push_back(got[i] / got[linuxPath]);
    }
  }
  fs::remove_all(tmp);

  std::printf("\nTCP tunnel to the car, %.0f MiB out and back over %zu connection(s) at once, %zu rounds\n",
              total, tunnels, rounds);
  std::printf("MiB/s each way, min / median / max:\n");
  for (const auto& p : paths) std::printf("  %-20s %s\n", p.name.c_str(), spread(p.mibs).c_str());
  std::printf("÷ kunde (Linux) in the same round, min / median / max:\n");
  for (size_t i = firstWine; i < paths.size(); ++i)
    std::printf("  %-20s %s\n", paths[i].name.c_str(), spread(ratios[i]).c_str());
  std::printf("The program's CPU (Wine's server included) per GiB each way, seconds, min / median / max:\n");
  for (size_t i = linuxPath; i < paths.size(); ++i)
    std::printf("  %-20s %s\n", paths[i].name.c_str(), spread(cpuPerGiB[i]).c_str());
  std::printf("Share of a core over a transfer, min / median / max:\n");
  std::printf("  %-45s %s\n", "the car's busiest thread (bench's car)", spread(carBusiest).c_str());
  for (size_t i = 0; i < paths.size(); ++i)
    std::printf("  %-45s %s\n", ("the bench's busiest sending or receiving thread, " + paths[i].name).c_str(),
                spread(workshopBusiest[i]).c_str());
  return failed ? 1 : 0;
}
