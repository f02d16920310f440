#include "gui.h"

#include "jobcode/jobcode.h"
#include "platform/folders.h"
#include "ui/ui.h"
#include "ui/window.h"
#include "zugang.h"

#include <asio/system_executor.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#ifndef KUNDE_REVIEW_URL
#error "KUNDE_REVIEW_URL must be set by the build"
#endif

namespace kundeapp {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "Quazeno® Remote";
constexpr int kWidth = 480;
constexpr int kHeight = 720;
constexpr auto kKeyFetchLimit = 25s;
constexpr auto kGraceAfterClose = 4s;

// One agent and its run. The run has a context of its own (a child of the
// window context), so that it can be ended while the window stays.
struct AgentRun {
  std::shared_ptr<kunde::Agent> agent;
  base::ContextPtr ctx;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::promise<void> endedP;
  std::shared_future<void> ended = endedP.get_future().share();
  std::atomic<bool> failed{false};  // Run returned an error

  bool hasEnded() const { return ended.wait_for(0s) == std::future_status::ready; }
};

// The state of one window mode, shared by the start function, the status
// provider and the actions. mu guards the members below it.
class WindowMode : public std::enable_shared_from_this<WindowMode> {
 public:
  WindowMode(kunde::Config cfg, base::ContextPtr winCtx, std::string vorschlag, std::chrono::milliseconds withoutPage)
      : settings_(std::move(cfg)),
        winCtx_(std::move(winCtx)),
        vorschlag_(std::move(vorschlag)),
        withoutPage_(withoutPage) {}

  // Creates and starts the agent for code. A second start while one is under
  // way or after an agent exists does nothing; a failed run is tried again
  // with retry.
  base::Error start(const std::string& code) {
    if (!jobcode::Valid(code)) return base::Error("Der Auftragscode hat 6 Ziffern.");
    {
      std::lock_guard lk(mu_);
      if (run_ || starting_ || stopped_ || winCtx_->Done()) return {};
      starting_ = true;
      ++inFlight_;
      startCode_ = code;
      startFehler_.clear();
    }
    ClearFlag clear{this};

    kunde::Config cfg = settings_;
    cfg.Code = code;
    auto limit = base::Context::WithTimeout(winCtx_, asio::system_executor(), kKeyFetchLimit);
    auto err = completeAccess(limit, cfg);
    limit->Cancel();
    if (err) {
      std::lock_guard lk(mu_);
      startFehler_ = err.message();
      return err;
    }
    launch(std::move(cfg));
    return {};
  }

  // True when start has to ask the key service first (no key, no control server).
  bool needsKey() const { return settings_.AuthKey.empty() && settings_.ControlURL.empty(); }

  // After a run that ended with an error: ends that agent for good (its node
  // is logged out already) and starts a new one with the same settings.
  void retry() {
    std::shared_ptr<AgentRun> old;
    {
      std::lock_guard lk(mu_);
      if (!run_ || starting_ || stopped_ || winCtx_->Done() || !run_->hasEnded() || !run_->failed) return;
      starting_ = true;
      ++inFlight_;
      old = run_;
    }
    ClearFlag clear{this};
    kunde::Config cfg = old->agent->config();
    cfg.LogWeiter = true;
    finish(std::move(old));
    launch(std::move(cfg));
  }

  // The customer ends the connection: the run stops as at a window close,
  // and the page shows the end view from then on.
  void stop() {
    std::shared_ptr<AgentRun> r;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      r = run_;
      if (!r) return;
      ++inFlight_;
    }
    Done done{this};
    r->agent->KundeBeendet();
    finish(std::move(r));
  }

  // The customer closed the window: the agent's log says so.
  void windowClosed() {
    if (auto r = runNow()) r->agent->KundeBeendet();
  }

  // After the end view: in the browser there is no window for the customer
  // to close, so the program ends here.
  void close() {
    std::lock_guard lk(mu_);
    if (stopped_ && noWindow_) winCtx_->Cancel();
  }

  // A technician session or a tunnel is active.
  bool busy() {
    std::shared_ptr<AgentRun> r = runNow();
    if (!r || r->hasEnded()) return false;
    kunde::Status s = r->agent->Status();
    return s.Werkstatt || s.TCP > 0;
  }

  // The page was handed to the browser (at first, and again for a second
  // start): from now on the program ends by itself once no page asks for a
  // while and nothing runs for the technician.
  void noWindow() {
    std::lock_guard lk(mu_);
    asked_ = std::chrono::steady_clock::now();
    if (noWindow_) return;
    noWindow_ = true;
    idleWatch_ = std::thread([self = shared_from_this()] { self->watchIdle(); });
  }

  ui::JSON status() {
    std::shared_ptr<AgentRun> r;
    {
      std::lock_guard lk(mu_);
      asked_ = std::chrono::steady_clock::now();
      if (stopped_) {
        ui::JSON j = ended_ ? *ended_ : ui::JSON{{"code", code_}};
        j["beendet"] = true;
        return j;
      }
      // Between two agents of a retry the page stays at the bring-up.
      if (!run_ && starting_ && !code_.empty()) return ui::JSON{{"code", code_}, {"netz", false}, {"fehler", ""}};
      r = run_;
      if (!r) return codeEntry();
    }
    ui::JSON j = kunde::toJSON(r->agent->Status());
    if (r->hasEnded()) {
      if (r->failed) j["wiederholen"] = true;
    } else if (!j.value("netz", false)) {
      // Whole seconds left of the bring-up's limit, so the page can show that time passes.
      auto left = kunde::Timing{}.bringUp - (std::chrono::steady_clock::now() - r->since);
      j["aufbauRest"] = std::max<int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
    }
    return j;
  }

  ui::Actions actions() {
    auto self = shared_from_this();
    auto ok = [] { return ui::JSON{{"ok", true}}; };
    return {
        {"start",
         [self, ok](const ui::Fields& req) -> base::Result<ui::JSON> {
           if (auto err = self->start(field(req, "code"))) return err;
           return ok();
         }},
        {"chat",
         [self, ok](const ui::Fields& req) -> base::Result<ui::JSON> {
           auto r = self->runNow();
           if (!r) return kunde::ErrNichtVerbunden();
           if (auto err = r->agent->SendChat(field(req, "text"))) return err;
           return ok();
         }},
        {"bewerten",
         [ok](const ui::Fields&) -> base::Result<ui::JSON> {
           ui::OpenBrowser(KUNDE_REVIEW_URL);
           return ok();
         }},
        {"wiederholen",
         [self, ok](const ui::Fields&) -> base::Result<ui::JSON> {
           self->retry();
           return ok();
         }},
        {"beenden",
         [self, ok](const ui::Fields&) -> base::Result<ui::JSON> {
           self->stop();
           return ok();
         }},
        {"schliessen",
         [self, ok](const ui::Fields&) -> base::Result<ui::JSON> {
           self->close();
           return ok();
         }},
    };
  }

  // After the window has closed and winCtx was cancelled: waits for the
  // agent's run to end, at most the grace period; not at all without agent.
  // A start, retry or end under way is waited for first (within the same
  // period): it starts nothing more now, and its agent is the one to wait for.
  void awaitRunEnd() {
    const auto until = std::chrono::steady_clock::now() + kGraceAfterClose;
    std::shared_ptr<AgentRun> r;
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, until, [this] { return inFlight_ == 0; });
      r = run_;
    }
    if (r) r->ended.wait_until(until);
    std::thread watch;
    {
      // Made by the first noWindow, which may have come from a second start's thread.
      std::lock_guard lk(mu_);
      watch = std::move(idleWatch_);
    }
    if (watch.joinable()) watch.join();
  }

  // Starts with the code from the command line. A key still to be fetched is
  // fetched while the window already shows the page (which shows the fetch as
  // it shows its own start); otherwise the agent exists before the window.
  void startFromCommandLine(const std::string& code) {
    if (!jobcode::Valid(code)) return;
    if (!needsKey()) {
      start(code);
      return;
    }
    {
      // Seen as a start under way from now on, before the thread runs.
      std::lock_guard lk(mu_);
      startCode_ = code;
      ++inFlight_;
    }
    std::thread([self = shared_from_this(), code] {
      Done done{self.get()};
      self->start(code);
    }).detach();
  }

 private:
  // Clears the start flag and ends the start's part of inFlight_.
  struct ClearFlag {
    WindowMode* m;
    ~ClearFlag() {
      std::lock_guard lk(m->mu_);
      m->starting_ = false;
      if (--m->inFlight_ == 0) m->cv_.notify_all();
    }
  };
  // Ends one piece of work counted in inFlight_.
  struct Done {
    WindowMode* m;
    ~Done() {
      std::lock_guard lk(m->mu_);
      if (--m->inFlight_ == 0) m->cv_.notify_all();
    }
  };

  // The status at the code entry (under mu_): the code being started or
  // that failed, with the key service's message, or the code offered by the
  // program file's name, which the customer still confirms with "Verbinden".
  ui::JSON codeEntry() const {
    ui::JSON j{{"code", ""}};
    const std::string& offer = startCode_.empty() ? vorschlag_ : startCode_;
    if (!offer.empty()) j["vorschlag"] = offer;
    if (inFlight_ > 0) j["startet"] = true;
    if (!startFehler_.empty()) j["startFehler"] = startFehler_;
    return j;
  }

  // Nothing runs for the technician: no agent yet, a run that has ended, the
  // customer's own end, or the workshop's orderly end with no session and no
  // tunnel left. A start under way counts as running.
  bool idle() {
    std::shared_ptr<AgentRun> r;
    {
      std::lock_guard lk(mu_);
      if (inFlight_ > 0 || starting_) return false;
      if (stopped_ || !run_) return true;
      r = run_;
    }
    if (r->hasEnded()) return true;
    ui::JSON s = kunde::toJSON(r->agent->Status());
    return s.value("ende", "") == "werkstatt" && !s.value("werkstatt", false) && s.value("tcp", int64_t(0)) == 0;
  }

  // In the browser: ends the window mode once no page has asked for the
  // status for withoutPage_ while idle() holds. A closed tab leaves no program.
  void watchIdle() {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    auto reg = winCtx_->OnDone(asio::system_executor(), [done] { done->set_value(); });
    const auto step = std::clamp<std::chrono::milliseconds>(withoutPage_ / 4, 50ms, 1s);
    while (ended.wait_for(step) == std::future_status::timeout) {
      std::chrono::steady_clock::time_point asked;
      {
        std::lock_guard lk(mu_);
        asked = asked_;
      }
      if (std::chrono::steady_clock::now() - asked >= withoutPage_ && idle()) winCtx_->Cancel();
    }
  }

  static std::string field(const ui::Fields& req, const char* name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : it->second;
  }

  std::shared_ptr<AgentRun> runNow() {
    std::lock_guard lk(mu_);
    return run_;
  }

  void launch(kunde::Config cfg) {
    auto r = std::make_shared<AgentRun>();
    r->ctx = base::Context::WithCancel(winCtx_);
    std::lock_guard lk(mu_);
    code_ = cfg.Code;
    // Ended by the customer while the key was fetched, or the window has
    // closed meanwhile: no agent any more.
    if (stopped_ || winCtx_->Done()) return;
    r->agent = kunde::Agent::New(std::move(cfg));
    run_ = r;
    // The run outlives runGUI when it takes longer than the grace period;
    // it holds what it uses.
    std::thread([r] {
      base::Error err = r->agent->Run(r->ctx);
      r->failed = bool(err);
      r->endedP.set_value();
    }).detach();
  }

  // Stops r's run (its node logs out within the grace period) and waits until
  // its agent is gone, with every task, socket and session of it; its last
  // status stays for the page.
  void finish(std::shared_ptr<AgentRun> r) {
    // A run that was still going fails, if at all, because it was ended
    // here (a bring-up cut short): that is the customer's end, not a fault
    // to show in the end view. A failure from before stays.
    const bool endedHere = !r->hasEnded();
    r->ctx->Cancel();
    r->ended.wait_for(kGraceAfterClose);
    ui::JSON last = kunde::toJSON(r->agent->Status());
    last["werkstatt"] = false;
    last["tcp"] = 0;
    if (endedHere) last["fehler"] = "";
    std::weak_ptr<kunde::Agent> gone = r->agent;
    {
      std::lock_guard lk(mu_);
      ended_ = std::make_shared<ui::JSON>(std::move(last));
      if (run_ == r) run_ = nullptr;
    }
    r.reset();
    // The run thread lets go of the agent right after it signalled the end;
    // status requests hold it only for a moment.
    for (auto end = std::chrono::steady_clock::now() + kGraceAfterClose;
         !gone.expired() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
  }

  const kunde::Config settings_;
  const base::ContextPtr winCtx_;
  const std::string vorschlag_;  // the code in the program file's name, if any
  const std::chrono::milliseconds withoutPage_;
  std::mutex mu_;
  std::condition_variable cv_;     // inFlight_ went to 0
  int inFlight_ = 0;               // starts, retries and ends under way
  std::string startCode_;          // the code of the latest start
  std::string startFehler_;        // why that start failed, if it did
  std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();  // the page's latest status request
  std::thread idleWatch_;
  std::shared_ptr<AgentRun> run_;  // the current agent's run, none before the first start
  std::string code_;               // the code of the latest start
  bool starting_ = false;          // a start or retry is under way
  bool stopped_ = false;           // the customer ended the connection
  bool noWindow_ = false;          // the page is shown in the browser
  std::shared_ptr<ui::JSON> ended_;  // the status of the last agent that was ended
};

}  // namespace

int runGUIWith(base::ContextPtr ctx, kunde::Config cfg, const WindowFn& window, const std::string& programFile,
               std::chrono::milliseconds withoutPage) {
  auto winCtx = base::Context::WithCancel(ctx);
  // Joined as text: the folder is UTF-8 throughout, which a path object on
  // Windows would read in the ANSI code page.
  const std::string dataDir = cfg.StateDir + "/fenster";
  const std::string code = cfg.Code;
  // A code on the command line wins over one in the file's name.
  std::string vorschlag = code.empty() ? jobcode::FromFileName(programFile) : std::string();
  auto mode = std::make_shared<WindowMode>(std::move(cfg), winCtx, std::move(vorschlag), withoutPage);

  // A bad code from the command line simply leaves the page at the code
  // entry; a failed key fetch shows there with its message.
  if (!code.empty()) mode->startFromCommandLine(code);

  auto srv = ui::Start("kunde.html", [mode] { return mode->status(); }, mode->actions());
  if (srv.err) {
    winCtx->Cancel();
    return 0;
  }
  ui::WindowHooks hooks{.busy = [mode] { return mode->busy(); }, .noWindow = [mode] { mode->noWindow(); }};
  window(winCtx, kTitle, srv.value.URL, dataDir, kWidth, kHeight, hooks);
  if (!winCtx->Done()) mode->windowClosed();
  winCtx->Cancel();
  mode->awaitRunEnd();
  return 0;
}

int runGUI(base::ContextPtr ctx, kunde::Config cfg) {
  auto exe = platform::ExecutablePath();
  return runGUIWith(std::move(ctx), std::move(cfg), ui::Window, exe.err ? std::string() : exe.value,
                    withoutPageLimit());
}

std::chrono::milliseconds withoutPageLimit() {
  // A page in a background tab may be asked only once a minute by the
  // browser's timer throttling: two minutes without a request is a closed tab.
  constexpr std::chrono::milliseconds kDefault = 2min;
  const char* v = std::getenv("KUNDE_OHNE_SEITE_MS");
  if (!v || !*v) return kDefault;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms < 100 || ms > 3600000) return kDefault;
  return std::chrono::milliseconds(ms);
}

}  // namespace kundeapp
