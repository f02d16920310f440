#include "gui.h"

#include "platform/folders.h"
#include "ui/ui.h"
#include "ui/window.h"
#include "zugang.h"

#include <asio/system_executor.hpp>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#ifndef KUNDE_REVIEW_URL
#error "KUNDE_REVIEW_URL must be set by the build"
#endif

namespace kundeapp {
namespace {

using namespace std::chrono_literals;

const std::regex jobCodePattern(R"(^[0-9]{6}$)");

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
  WindowMode(kunde::Config cfg, base::ContextPtr winCtx, std::string vorschlag)
      : settings_(std::move(cfg)), winCtx_(std::move(winCtx)), vorschlag_(std::move(vorschlag)) {}

  // Creates and starts the agent for code. A second start while one is under
  // way or after an agent exists does nothing; a failed run is tried again
  // with retry.
  base::Error start(const std::string& code) {
    if (!validJobCode(code)) return base::Error("Der Auftragscode hat 6 Ziffern.");
    {
      std::lock_guard lk(mu_);
      if (run_ || starting_ || stopped_) return {};
      starting_ = true;
    }
    ClearFlag clear{this};

    kunde::Config cfg = settings_;
    cfg.Code = code;
    auto limit = base::Context::WithTimeout(winCtx_, asio::system_executor(), kKeyFetchLimit);
    auto err = completeAccess(limit, cfg);
    limit->Cancel();
    if (err) return err;
    launch(std::move(cfg));
    return {};
  }

  // After a run that ended with an error: ends that agent for good (its node
  // is logged out already) and starts a new one with the same settings.
  void retry() {
    std::shared_ptr<AgentRun> old;
    {
      std::lock_guard lk(mu_);
      if (!run_ || starting_ || stopped_ || !run_->hasEnded() || !run_->failed) return;
      starting_ = true;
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
    }
    if (r) r->agent->KundeBeendet();
    if (r) finish(std::move(r));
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

  void noWindow() {
    std::lock_guard lk(mu_);
    noWindow_ = true;
  }

  ui::JSON status() {
    std::shared_ptr<AgentRun> r;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        ui::JSON j = ended_ ? *ended_ : ui::JSON{{"code", code_}};
        j["beendet"] = true;
        return j;
      }
      // Between two agents of a retry the page stays at the bring-up.
      if (!run_ && starting_ && !code_.empty()) return ui::JSON{{"code", code_}, {"netz", false}, {"fehler", ""}};
      r = run_;
    }
    if (!r) {
      // The customer still confirms an offered code with "Verbinden".
      if (vorschlag_.empty()) return ui::JSON{{"code", ""}};
      return ui::JSON{{"code", ""}, {"vorschlag", vorschlag_}};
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
  void awaitRunEnd() {
    if (auto r = runNow()) r->ended.wait_for(kGraceAfterClose);
  }

 private:
  struct ClearFlag {
    WindowMode* m;
    ~ClearFlag() {
      std::lock_guard lk(m->mu_);
      m->starting_ = false;
    }
  };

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
    if (stopped_) return;  // ended by the customer while the key was fetched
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
  std::mutex mu_;
  std::shared_ptr<AgentRun> run_;  // the current agent's run, none before the first start
  std::string code_;               // the code of the latest start
  bool starting_ = false;          // a start or retry is under way
  bool stopped_ = false;           // the customer ended the connection
  bool noWindow_ = false;          // the page is shown in the browser
  std::shared_ptr<ui::JSON> ended_;  // the status of the last agent that was ended
};

}  // namespace

bool validJobCode(const std::string& code) { return std::regex_match(code, jobCodePattern); }

std::string codeFromFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  std::string found;
  int groups = 0;
  for (size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    if (j - i == 6) {
      ++groups;
      found = name.substr(i, 6);
    }
    i = j;
  }
  return groups == 1 ? found : std::string();
}

int runGUIWith(base::ContextPtr ctx, kunde::Config cfg, const WindowFn& window, const std::string& programFile) {
  auto winCtx = base::Context::WithCancel(ctx);
  // Joined as text: the folder is UTF-8 throughout, which a path object on
  // Windows would read in the ANSI code page.
  const std::string dataDir = cfg.StateDir + "/fenster";
  const std::string code = cfg.Code;
  // A code on the command line wins over one in the file's name.
  std::string vorschlag = code.empty() ? codeFromFileName(programFile) : std::string();
  auto mode = std::make_shared<WindowMode>(std::move(cfg), winCtx, std::move(vorschlag));

  // A code from the command line starts before the window exists; a bad code
  // or a failed key fetch simply leaves the page at the code entry.
  if (!code.empty()) mode->start(code);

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
  return runGUIWith(std::move(ctx), std::move(cfg), ui::Window, exe.err ? std::string() : exe.value);
}

}  // namespace kundeapp
