// Start-up of the customer program: flags, working folder, access key, the
// interrupt context, then the headless run or the window mode.
#include "flags.h"
#include "gui.h"
#include "instance.h"
#include "keytrailer/keytrailer.h"
#include "kunde/agent.h"
#include "mesh/node.h"
#include "platform/folders.h"
#include "ui/window.h"

#include "startup.h"
#include "zugang.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kundeapp {
namespace {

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
  if (auto err = completeAccess(ctx, cfg)) {
    printLine("Fehler: " + err.message());
    return 1;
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
  initProcess();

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

  std::vector<std::string> args = commandLine(argc, argv);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help:
      // The same version as the program file's version resource.
      std::fputs("Quazeno® Remote " KUNDE_VERSION "\n", stderr);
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
  // One run per working folder. A second start in window mode shows the
  // running program's window (or its page) again and is done; while that
  // program is still ending, it waits and starts after it.
  auto hold = holdFolder(cfg.StateDir);
  if (!hold && !nogui) {
    bool shown = false;
    hold = handOverOrHold(cfg.StateDir, shown);
    if (shown) return 0;
  }
  if (!hold) {
    printLine("Fehler: Quazeno® Remote läuft schon mit dem Arbeitsordner „" + cfg.StateDir +
              "“. Bitte das laufende Programm verwenden oder es zuerst beenden.");
    return 1;
  }
  if (!nogui) hold->OnShow(ui::ShowAgain);
  if (cfg.AuthKey.empty()) cfg.AuthKey = embeddedKey();

  auto ctx = interruptContext();
  int rc = 0;
  if (nogui)
    rc = runHeadless(ctx, std::move(cfg));
  else
    runGUI(ctx, std::move(cfg));
  runEnded();
  return rc;
}
