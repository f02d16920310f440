// Throughput of the TCP tunnel through kunde.exe under Wine against the
// Linux build of the same program, on the same path in the same run: the
// workshop side in the laptop's namespace, the car (echo) behind the veth
// pair, and the direct connection to the car as the path's ceiling.
// Under Wine the figure is a floor for Windows, not a measure of it.
//
//   wine_tunnel_bench LINUX_KUNDE KUNDE_EXE WINEPREFIX [MiB, default 256]
#include "carsim.h"
#include "netns.h"
#include "workshop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kCar = "169.254.20.2";

// A program started in its own process group, its output in a file.
struct Proc {
  pid_t pid = -1;
  fs::path out;
  Proc(std::vector<std::string> args, fs::path outFile) : out(std::move(outFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      std::ifstream f(out);
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Seconds for n bytes out and the same n back through one connection.
double echo(netns::Workshop& w, const std::vector<uint8_t>& data) {
  auto t0 = Clock::now();
  std::thread writer([&] {
    w.SendAll(data.data(), data.size());
    w.ShutdownWrite();
  });
  auto back = w.ReadToEnd(600s);
  writer.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!back || *back != data) {
    std::fprintf(stderr, "bytes lost or changed\n");
    return -1;
  }
  return s;
}

double throughTunnel(const std::string& lap, uint16_t port, const std::vector<uint8_t>& data) {
  netns::Workshop t(lap, "127.0.0.1", port);
  if (t.Greet("TCP", std::string(kCar) + ":13400").value_or("") != "OK") return -1;
  return echo(t, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LINUX_KUNDE KUNDE_EXE WINEPREFIX [MiB]\n", argv[0]);
    return 2;
  }
  if (auto why = netns::Usable(); !why.empty()) {
    std::fprintf(stderr, "network namespaces: %s\n", why.c_str());
    return 1;
  }
  const std::string linuxBin = argv[1], exe = argv[2];
  const size_t mib = argc > 4 ? std::stoul(argv[4]) : 256;
  ::setenv("WINEPREFIX", argv[3], 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
  ::unsetenv("DISPLAY");

  std::vector<uint8_t> data(mib << 20);
  std::mt19937_64 rng(1);
  for (size_t k = 0; k + 8 <= data.size(); k += 8) {
    uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }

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

  struct Row {
    const char* name;
    double secs;
  };
  std::vector<Row> rows;
  {
    netns::Workshop d(lap, kCar, 13400);
    rows.push_back({"direct to the car", echo(d, data)});
  }
  {
    Proc k({"ip", "netns", "exec", lap, linuxBin, "-nogui", "-code", "123456", "-state", (tmp / "linux").string(),
            "-control", control},
           tmp / "linux.out");
    if (!k.waitFor("Mit Quazeno® verbunden", 30s) || !k.waitFor("ENET-Kabel an", 30s)) {
      std::fprintf(stderr, "the Linux program did not come up\n");
      return 1;
    }
    std::this_thread::sleep_for(200ms);
    rows.push_back({"kunde (Linux)", throughTunnel(lap, 17100, data)});
  }
  {
    // The Wine session must start inside the namespace, its server too.
    [[maybe_unused]] int rc = std::system("wineserver -k >/dev/null 2>&1");
    rc = std::system(("ip netns exec " + lap + " wineserver -p >/dev/null 2>&1 </dev/null; ip netns exec " + lap +
                      " wine cmd /c exit >/dev/null 2>&1 </dev/null").c_str());
    std::string win = "Z:" + (tmp / "wine").string();
    for (auto& c : win)
      if (c == '/') c = '\\';
    Proc k({"ip", "netns", "exec", lap, "wine", exe, "-nogui", "-code", "123456", "-state", win, "-control", control},
           tmp / "wine.out");
    if (!k.waitFor("Mit Quazeno® verbunden", 60s) || !k.waitFor("ENET-Kabel an", 60s)) {
      std::fprintf(stderr, "kunde.exe did not come up under Wine\n");
      return 1;
    }
    std::this_thread::sleep_for(200ms);
    rows.push_back({"kunde.exe (Wine)", throughTunnel(lap, 17100, data)});
    rc = std::system("wineserver -k >/dev/null 2>&1");
  }
  fs::remove_all(tmp);

  std::printf("TCP tunnel to the car, %zu MiB out and back, one connection:\n", mib);
  for (const auto& r : rows) {
    if (r.secs <= 0)
      std::printf("  %-20s failed\n", r.name);
    else
      std::printf("  %-20s %8.1f MiB/s each way (%.2f s)\n", r.name, double(mib) / r.secs, r.secs);
  }
  return 0;
}
