// The agent's run and its end: its making and destruction, the io thread
// and its tasks, the end of the run (tunnels, then the mesh's logout), and
// the sleep blocker that sessions and tunnels hold while the run lasts.
#include "kunde/agent.h"

#include "platform/folders.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace kunde {

bool inLinkLocalNet(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

const base::Error& ErrNichtVerbunden() {
  static const base::Error err(std::string("Ihr Techniker ist gerade nicht verbunden. Bitte rufen Sie uns an: ") +
                               KUNDE_SUPPORT_PHONE + ".");
  return err;
}

Agent::Agent(Config c) : cfg(std::move(c)) {}

std::shared_ptr<Agent> Agent::New(Config cfg) {
  std::shared_ptr<Agent> a(new Agent(std::move(cfg)));
  if (a->cfg.StateDir.empty()) return a;
  platform::MkdirAll(a->cfg.StateDir);  // a failure shows as a missing log file only
  a->logFile = platform::CreateOwnerOnly(a->cfg.StateDir + "/protokoll.txt", a->cfg.LogWeiter);
  if (a->cfg.LogWeiter) a->logf("Neuer Versuch");
  return a;
}

Agent::~Agent() {
  // The run's hold on io, still there when the run ended while its context
  // lives (a failed bring-up in the headless run): Windows' io_context
  // waits at its shutdown until no work is left, so it goes first.
  runReg.reset();
  if (ioThread.joinable()) {
    // Sessions and tunnels do not watch the run's context; stop them here.
    io.stop();
    if (ioThread.get_id() == std::this_thread::get_id()) ioThread.detach();
    else ioThread.join();
  }
  carIo.stop();
  if (carThread.joinable()) {
    if (carThread.get_id() == std::this_thread::get_id()) carThread.detach();
    else carThread.join();
  }
  if (tunnelPool) tunnelPool->Stop();
  // Open tunnels and sessions end here, their sockets closed. The tasks hold
  // sockets of other contexts than their own: a tunnel on a pool thread the
  // workshop's socket of io (where it cannot move), one on io the car's
  // socket of a pool thread, the car side sessions (io's) and io's tasks car
  // sockets (carIo's). All of them drop their tasks while every context
  // exists; only then is the pool destroyed.
  if (tunnelPool) tunnelPool->Shutdown();
  carIo.shutdown();
  io.shutdown();
  tunnelPool.reset();
  // Its notes go to the log: gone before the log file.
  awake.reset();
  if (logFile) std::fclose(logFile);
}

void Agent::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logf("Interner Fehler: " + base::Text(x));
    }
  });
}

void Agent::noteAwake(const std::string& line) {
  {
    std::lock_guard lk(mu);
    hinweis =
        "Der Laptop kann während der Diagnose in den Ruhezustand gehen. Bitte lassen Sie ihn aufgeklappt, "
        "am Netzteil und bewegen Sie ab und zu die Maus, bis die Diagnose fertig ist.";
  }
  logf(line);
}

void Agent::activityBegins() {
  std::lock_guard lk(awakeMu);
  if (++active == 1 && !activityOver && awake) awake->KeepAwake(true);
}

void Agent::activityEnds() {
  std::lock_guard lk(awakeMu);
  if (--active == 0 && !activityOver && awake) awake->KeepAwake(false);
}

void Agent::endActivity() {
  std::lock_guard lk(awakeMu);
  if (activityOver) return;
  activityOver = true;
  if (active > 0 && awake) awake->KeepAwake(false);
}

base::Error Agent::Run(base::ContextPtr ctx) {
  logf(fmt::format("Quazeno® Remote startet, Auftrag {}", cfg.Code));
  {
    std::lock_guard lk(awakeMu);
    awake = cfg.Awake ? cfg.Awake : platform::NewSleepBlocker([this](const std::string& line) { noteAwake(line); });
  }

  // The io thread serves the agent's tasks until the run's context has ended
  // and the last task (a session or tunnel may outlive the intake) is done.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
  runReg = ctx->OnDone(io.get_executor(), [work] { work->reset(); });
  {
    std::lock_guard lk(mu);
    running = true;
  }
  ioThread = std::thread([this] {
    io.run();
    std::lock_guard lk(mu);
    running = false;
  });
  startCarThread();

  spawn(adapterLoop(ctx));
  spawn(discoveryLoop(ctx));
  spawn(statusLoop(ctx));
  spawn(reapLoop(ctx));

  auto done = asio::co_spawn(io, [this, ctx]() -> asio::awaitable<base::Error> {
    base::Error err = co_await runNet(ctx);
    co_await endTunnels();
    mesh::Node* n;
    {
      std::lock_guard lk(mu);
      n = node.get();
    }
    if (!n) co_return err;
    if (!n->LocalClient()) {
      auto logoutCtx = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), timing.logout);
      co_await n->Logout(logoutCtx);
    }
    n->Close();
    co_return err;
  }, asio::use_future);

  base::Error result;
  try {
    result = done.get();
  } catch (const std::exception& x) {
    result = base::Error("Interner Fehler: " + base::Text(x));
  }
  endActivity();
  return result;
}

}  // namespace kunde
