// The agent's settings (Config) and its time limits (Timing), and the clock
// the agent measures them with.
//
// Thread rules: plain values; the agent's copies are fixed before Run
// (Agent::New, Agent::setTiming) and only read from then on, from any thread.
#pragma once

#include "platform/awake.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kunde {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string Code;
  std::string AuthKey;
  std::string SchluesselServer;
  std::string ControlURL;
  std::string StateDir;
  std::string Iface;
  bool AllowAnyPeer = false;
  // Receives every finished log line (headless mode); empty in window mode.
  std::function<void(const std::string& line)> Logf;
  // Keeps the system awake while a technician session or a tunnel is
  // active; empty: the system's own (platform::NewSleepBlocker).
  std::shared_ptr<platform::SleepBlocker> Awake;
  // A further attempt within the same program run: protokoll.txt is
  // continued behind a line that marks the attempt, so that the reason why
  // the one before failed stays for support.
  bool LogWeiter = false;
};

// The time limits of the agent. The defaults are the product's; tests may
// shorten them (there is no flag for them).
struct Timing {
  Clock::duration bringUp = 90s;
  Clock::duration peerLookup = 5s;
  Clock::duration greeting = 15s;
  Clock::duration frameRead = 20s;
  Clock::duration frameWrite = 10s;
  Clock::duration statusEvery = 2s;
  // The end of the run: idle tunnels are cut (reset) at once, tunnels with
  // bytes on their way may pass them on for up to drain, then they are cut
  // too, and their ends are waited for up to cutWait; then the logout has
  // its whole limit. All of it stays within the 4 s that the window waits.
  Clock::duration drain = 600ms;
  Clock::duration cutWait = 200ms;
  Clock::duration logout = 3s;
  // Keepalive of the workshop's connections: a peer that vanished, or whose
  // reset was lost, is noticed after keepIdle (its reset) or within
  // keepIdle + 9 × keepInterval (gone).
  Clock::duration keepIdle = 30s;
  Clock::duration keepInterval = 10s;
  Clock::duration adapterEvery = 2s;
  Clock::duration discoveryEvery = 2s;
  Clock::duration probe = 1500ms;
  Clock::duration dial = 5s;
  Clock::duration tunnelGrace = 3s;
  // Refused strangers are logged one at most this often; the ones between
  // are counted, so that a flood cannot push the run's lines out of the log.
  Clock::duration strangerLogEvery = 1s;
  std::size_t tunnelThreads = 0;  // threads that carry the tunnels; 0: one per core, 2 to 8
  Clock::duration reapEvery = 15s;
  int64_t idleSeconds = 90;
  // Most per-port UDP sockets at once; the least recently used one closes
  // for a new one, so that no peer can use up the descriptors.
  size_t maxMapped = 1024;
  // Seconds since 1970 for the idle bookkeeping of per-port sockets; empty:
  // the system clock.
  std::function<int64_t()> unixNow;
};

}  // namespace kunde
