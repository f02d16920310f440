// Throughput of the TCP tunnel through kunde.exe under Wine against the
// Linux build of the same program, on the same path in the same run: the
// workshop side in the laptop's namespace, the car (echo) behind the veth
// pair, and direct connections to the car as the path's ceiling. With
// -before a second kunde.exe (an older build) takes its turn as well. Each
// round starts every program afresh and runs the paths in turn, the order
// rotating from round to round; every byte that comes back is compared.
// Under Wine the figure is a floor for Windows, not a measure of it.
//
//   wine_tunnel_bench [-rounds N] [-tunnels N] [-before KUNDE_EXE]
//                     LINUX_KUNDE KUNDE_EXE WINEPREFIX [MiB, default 256]
#include "carsim.h"
#include "netns.h"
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using winebench::Proc;
using namespace std::chrono_literals;

const char* kCar = "169.254.20.2";

// Reads fd to its end of stream into a buffer of the expected size (plain
// blocking reads, so that the reader is not what limits the path); nullopt
// on an error, more bytes than expected, or no byte for 60 s.
std::optional<std::vector<uint8_t>> readAll(int fd, size_t expected) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> got(expected + 1);
  size_t n = 0;
  for (;;) {
    ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    n += static_cast<size_t>(r);
    if (n == got.size()) return std::nullopt;
  }
  got.resize(n);
  return got;
}

// Seconds for every connection's slice of data out and back at once; each
// connection carries its own part (data split evenly), echoed and compared.
// Negative when a connection failed or bytes came back lost or changed.
double echo(std::vector<std::unique_ptr<netns::Workshop>>& conns, const std::vector<uint8_t>& data) {
  const size_t n = conns.size(), part = data.size() / n;
  std::vector<std::optional<std::vector<uint8_t>>> back(n);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const uint8_t* p = data.data() + i * part;
      auto& w = *conns[i];
      std::thread writer([&] {
        w.SendAll(p, part);
        w.ShutdownWrite();
      });
      back[i] = readAll(w.fd(), part);
      writer.join();
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data.data() + i * part;
    if (!back[i] || back[i]->size() != part || !std::equal(back[i]->begin(), back[i]->end(), p)) {
      std::fprintf(stderr, "bytes lost or changed\n");
      return -1;
    }
  }
  return s;
}

double direct(const std::string& lap, size_t tunnels, const std::vector<uint8_t>& data) {
  std::vector<std::unique_ptr<netns::Workshop>> conns;
  for (size_t i = 0; i < tunnels; ++i) {
    conns.push_back(std::make_unique<netns::Workshop>(lap, kCar, 13400));
    if (!conns.back()->connected()) return -1;
  }
  return echo(conns, data);
}

double throughTunnels(const std::string& lap, uint16_t port, size_t tunnels, const std::vector<uint8_t>& data) {
  std::vector<std::unique_ptr<netns::Workshop>> conns;
  for (size_t i = 0; i < tunnels; ++i) {
    conns.push_back(std::make_unique<netns::Workshop>(lap, "127.0.0.1", port));
    if (conns.back()->Greet("TCP", std::string(kCar) + ":13400").value_or("") != "OK") return -1;
  }
  return echo(conns, data);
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
  std::string before;
  int a = 1;
  for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
    std::string f = argv[a];
    if (f == "-rounds") rounds = std::max<size_t>(1, std::stoul(argv[a + 1]));
    else if (f == "-tunnels") tunnels = std::max<size_t>(1, std::stoul(argv[a + 1]));
    else if (f == "-before") before = argv[a + 1];
    else break;
  }
  if (argc - a < 3) {
    std::fprintf(stderr,
                 "usage: %s [-rounds N] [-tunnels N] [-before KUNDE_EXE] LINUX_KUNDE KUNDE_EXE WINEPREFIX [MiB]\n",
                 argv[0]);
    return 2;
  }
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "network namespaces: %s\n", why.c_str());
    return 1;
  }
  const std::string linuxBin = argv[a], exe = argv[a + 1];
  const size_t mib = argc > a + 3 ? std::stoul(argv[a + 3]) : 256;
  ::setenv("WINEPREFIX", argv[a + 2], 1);
  ::setenv("WINEDEBUG", "-all", 1);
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
  carsim::Car car(carNs, {});
  fs::path tmp = fs::temp_directory_path() / ("kunde-wine-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string control = "direct://127.0.0.1:17100?werkstatt=127.0.0.1";

  auto linuxRun = [&]() -> double {
    fs::remove_all(tmp / "linux");
    Proc k({"ip", "netns", "exec", lap, linuxBin, "-nogui", "-code", "123456", "-state", (tmp / "linux").string(),
            "-control", control},
           tmp / "linux.out");
    if (!k.waitFor("Mit Quazeno® verbunden", 30s) || !k.waitFor("ENET-Kabel an", 30s)) {
      std::fprintf(stderr, "the Linux program did not come up\n");
      return -1;
    }
    std::this_thread::sleep_for(200ms);
    return throughTunnels(lap, 17100, tunnels, data);
  };
  auto wineRun = [&](const std::string& program) -> double {
    winebench::startWineIn(lap);
    fs::remove_all(tmp / "wine");
    std::string win = "Z:" + (tmp / "wine").string();
    for (auto& c : win)
      if (c == '/') c = '\\';
    double secs = -1;
    {
      Proc k({"ip", "netns", "exec", lap, "wine", program, "-nogui", "-code", "123456", "-state", win, "-control",
              control},
             tmp / "wine.out");
      if (!k.waitFor("Mit Quazeno® verbunden", 60s) || !k.waitFor("ENET-Kabel an", 60s)) {
        std::fprintf(stderr, "%s did not come up under Wine\n", program.c_str());
      } else {
        std::this_thread::sleep_for(200ms);
        secs = throughTunnels(lap, 17100, tunnels, data);
      }
    }
    winebench::stopWine();
    return secs;
  };

  struct Path {
    std::string name;
    std::function<double()> run;
    std::vector<double> mibs;  // MiB/s each way, one per round that worked
  };
  std::vector<Path> paths;
  paths.push_back({"direct to the car", [&] { return direct(lap, tunnels, data); }, {}});
  paths.push_back({"kunde (Linux)", linuxRun, {}});
  paths.push_back({"kunde.exe (Wine)", [&] { return wineRun(exe); }, {}});
  if (!before.empty()) paths.push_back({"before: kunde.exe", [&] { return wineRun(before); }, {}});
  const double total = double(data.size()) / (1 << 20);
  // Per round, each Wine program's figure divided by the Linux program's.
  std::vector<std::vector<double>> ratios(paths.size());
  bool failed = false;
  for (size_t r = 0; r < rounds; ++r) {
    std::vector<double> got(paths.size(), -1);
    for (size_t k = 0; k < paths.size(); ++k) {
      size_t i = (r + k) % paths.size();
      double secs = paths[i].run();
      if (secs > 0) got[i] = total / secs;
      else failed = true;
      std::printf("round %zu  %-20s %s\n", r + 1, paths[i].name.c_str(),
                  secs > 0 ? (std::to_string(static_cast<int>(got[i])) + " MiB/s each way").c_str() : "failed");
      std::fflush(stdout);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (got[i] > 0) paths[i].mibs.push_back(got[i]);
      if (i >= 2 && got[i] > 0 && got[1] > 0) ratios[i].push_back(got[i] / got[1]);
    }
  }
  fs::remove_all(tmp);

  std::printf("\nTCP tunnel to the car, %.0f MiB out and back over %zu connection(s) at once, %zu rounds\n",
              total, tunnels, rounds);
  std::printf("MiB/s each way, min / median / max:\n");
  for (const auto& p : paths) std::printf("  %-20s %s\n", p.name.c_str(), spread(p.mibs).c_str());
  std::printf("÷ kunde (Linux) in the same round, min / median / max:\n");
  for (size_t i = 2; i < paths.size(); ++i)
    std::printf("  %-20s %s\n", paths[i].name.c_str(), spread(ratios[i]).c_str());
  return failed ? 1 : 0;
}
