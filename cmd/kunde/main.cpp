// Start-up of the customer program: flags, working folder, access key, the
// interrupt context, then the headless run or the window mode.
#include "flags.h"
#include "gui.h"
#include "keytrailer/keytrailer.h"
#include "kunde/agent.h"
#include "kunde/schluessel.h"
#include "mesh/node.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kundeapp {
namespace {

int interruptPipe[2] = {-1, -1};

void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(interruptPipe[1], &b, 1);
}

// The interrupt context: cancelled by the first SIGINT or SIGTERM. A second
// one ends the program at once, the way a user expects of a second Ctrl+C.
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

std::mutex stdoutMu;

void printLine(const std::string& line) {
  std::lock_guard lk(stdoutMu);
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

std::string defaultStateDir() {
  auto cache = platform::UserCacheDir();
  if (cache.err) return "Quazeno Remote";
  return cache.value + "/Quazeno Remote";
}

std::string embeddedKey() {
  auto exe = platform::ExecutablePath();
  if (exe.err) return "";
  return keytrailer::Read(exe.value);
}

int runHeadless(base::ContextPtr ctx, kunde::Config cfg) {
  if (cfg.AuthKey.empty() && cfg.ControlURL.empty()) {
    auto key = kunde::HoleSchluessel(ctx, cfg.SchluesselServer, cfg.Code);
    if (key.err) {
      printLine("Fehler: " + key.err.message());
      return 1;
    }
    cfg.AuthKey = std::move(key.value);
  }
  cfg.Logf = printLine;
  auto agent = kunde::Agent::New(std::move(cfg));
  if (auto err = agent->Run(ctx)) {
    printLine("Fehler: " + err.message());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kundeapp

int main(int argc, char** argv) {
  using namespace kundeapp;
  // A peer that goes away must never kill the program through a write.
  ::signal(SIGPIPE, SIG_IGN);

  kunde::Config cfg;
  bool nogui = false;
  FlagSet fs("kunde");
  fs.String(&cfg.Code, "code", "", "Auftragscode");
  fs.String(&cfg.AuthKey, "authkey", "", "Tailscale-Schlüssel (sonst eingebaut)");
  fs.String(&cfg.ControlURL, "control", "", "Steuerserver (nur Test)");
  fs.String(&cfg.Iface, "iface", "", "Netzwerkkarte erzwingen");
  fs.String(&cfg.StateDir, "state", "", "Arbeitsordner");
  fs.Bool(&cfg.AllowAnyPeer, "allow-any", "nur Test");
  fs.Bool(&nogui, "nogui", "ohne Fenster");
  fs.String(&cfg.SchluesselServer, "keyserver", KUNDE_KEYSERVER_URL, "Schlüsseldienst (nur Test)");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::fputs(fs.usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", fs.message().c_str(), fs.usage().c_str());
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }

  // Before the mesh node exists; the first call into the mesh runtime waits
  // for it to load, which the direct node never needs.
  if (!cfg.ControlURL.starts_with("direct://")) mesh::SetLogUploadOff();
  if (cfg.StateDir.empty()) cfg.StateDir = defaultStateDir();
  if (cfg.AuthKey.empty()) cfg.AuthKey = embeddedKey();

  auto ctx = interruptContext();
  if (nogui) return runHeadless(ctx, std::move(cfg));
  runGUI(ctx, std::move(cfg));
  return 0;
}
