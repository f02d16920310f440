// The car simulator as a program of its own, for the demo: run it inside the
// car's network namespace. It serves DoIP like the library's Car (TCP echo on
// 13400 and 3496) and is steered through its standard input, one command a
// line: "on" switches the ignition on (identification requests are
// answered), "off" switches it off. It reports on its standard output:
//   ready
//   on / off                 the ignition has been switched as asked
//   request FROM_IP:PORT     an identification request came in
// and ends at the end of its input or on SIGINT/SIGTERM, so it never
// outlives the program that started it.
//
// Usage: carsim [-off] [-vin VIN]
#include "carsim.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopped = 0;

void onSignal(int) { stopped = 1; }

bool isIdentRequest(const std::vector<uint8_t>& d) {
  return d.size() >= 8 && d[1] == static_cast<uint8_t>(~d[0]) && d[2] == 0 && d[3] >= 1 && d[3] <= 3;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Reports the identification requests that came in since the last call.
void reportRequests(carsim::Car& car, size_t& seen) {
  auto got = car.Received();
  for (; seen < got.size(); ++seen)
    if (isIdentRequest(got[seen].bytes))
      say("request " + got[seen].from.address().to_string() + ":" + std::to_string(got[seen].from.port()));
}

}  // namespace

int main(int argc, char** argv) {
  carsim::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-off") {
      o.silent = true;
    } else if (a == "-vin" && i + 1 < argc) {
      o.vin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [-off] [-vin VIN]\n", argv[0]);
      return 2;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  carsim::Car car("", o);
  if (!car.ok()) {
    std::fprintf(stderr, "carsim: cannot bind UDP/TCP 13400 and 3496 here\n");
    return 1;
  }
  say("ready");

  size_t seen = 0;
  std::string pending;
  while (!stopped) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, 20);
    reportRequests(car, seen);
    if (n <= 0) continue;
    char buf[256];
    ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
    if (r <= 0) break;  // the demo is gone
    pending.append(buf, static_cast<size_t>(r));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string cmd = pending.substr(0, nl);
      if (cmd == "on" || cmd == "off") {
        car.SetSilent(cmd == "off");
        say(cmd);
      }
    }
  }
  return 0;
}
