#include "gui.h"

#include "kunde/schluessel.h"
#include "ui/ui.h"
#include "ui/window.h"

#include <asio/system_executor.hpp>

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

// The state of one window mode, shared by the start function, the status
// provider and the actions. mu guards agent and starting only.
class WindowMode : public std::enable_shared_from_this<WindowMode> {
 public:
  WindowMode(kunde::Config cfg, base::ContextPtr winCtx)
      : settings_(std::move(cfg)), winCtx_(std::move(winCtx)), runEnded_(runEndedP_.get_future().share()) {}

  // Creates and starts the agent for code, at most once per program run. A
  // second start while one is under way or done does nothing.
  base::Error start(const std::string& code) {
    if (!validJobCode(code)) return base::Error("Der Auftragscode hat 6 Ziffern.");
    {
      std::lock_guard lk(mu_);
      if (agent_ || starting_) return {};
      starting_ = true;
    }
    struct ClearFlag {
      WindowMode* m;
      ~ClearFlag() {
        std::lock_guard lk(m->mu_);
        m->starting_ = false;
      }
    } clear{this};

    kunde::Config cfg = settings_;
    cfg.Code = code;
    if (cfg.AuthKey.empty() && cfg.ControlURL.empty()) {
      auto limit = base::Context::WithTimeout(winCtx_, asio::system_executor(), kKeyFetchLimit);
      auto key = kunde::HoleSchluessel(limit, cfg.SchluesselServer, code);
      limit->Cancel();
      if (key.err) return key.err;
      cfg.AuthKey = std::move(key.value);
    }

    std::lock_guard lk(mu_);
    agent_ = kunde::Agent::New(std::move(cfg));
    // The run outlives runGUI when it takes longer than the grace period;
    // it holds what it uses.
    std::thread([agent = agent_, ctx = winCtx_, self = shared_from_this()] {
      agent->Run(ctx);
      self->runEndedP_.set_value();
    }).detach();
    return {};
  }

  ui::JSON status() {
    std::shared_ptr<kunde::Agent> a = agentNow();
    if (!a) return ui::JSON{{"code", ""}};
    return kunde::toJSON(a->Status());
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
           auto a = self->agentNow();
           if (!a) return kunde::ErrNichtVerbunden();
           if (auto err = a->SendChat(field(req, "text"))) return err;
           return ok();
         }},
        {"bewerten",
         [ok](const ui::Fields&) -> base::Result<ui::JSON> {
           ui::OpenBrowser(KUNDE_REVIEW_URL);
           return ok();
         }},
    };
  }

  // After the window has closed and winCtx was cancelled: waits for the
  // agent's run to end, at most the grace period; not at all without agent.
  void awaitRunEnd() {
    if (!agentNow()) return;
    runEnded_.wait_for(kGraceAfterClose);
  }

 private:
  static std::string field(const ui::Fields& req, const char* name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : it->second;
  }

  std::shared_ptr<kunde::Agent> agentNow() {
    std::lock_guard lk(mu_);
    return agent_;
  }

  const kunde::Config settings_;
  const base::ContextPtr winCtx_;
  std::mutex mu_;
  std::shared_ptr<kunde::Agent> agent_;  // never cleared, never replaced
  bool starting_ = false;
  std::promise<void> runEndedP_;
  std::shared_future<void> runEnded_;
};

}  // namespace

bool validJobCode(const std::string& code) { return std::regex_match(code, jobCodePattern); }

int runGUIWith(base::ContextPtr ctx, kunde::Config cfg, const WindowFn& window) {
  auto winCtx = base::Context::WithCancel(ctx);
  // Joined as text: the folder is UTF-8 throughout, which a path object on
  // Windows would read in the ANSI code page.
  const std::string dataDir = cfg.StateDir + "/fenster";
  const std::string code = cfg.Code;
  auto mode = std::make_shared<WindowMode>(std::move(cfg), winCtx);

  // A code from the command line starts before the window exists; a bad code
  // or a failed key fetch simply leaves the page at the code entry.
  if (!code.empty()) mode->start(code);

  auto srv = ui::Start("kunde.html", [mode] { return mode->status(); }, mode->actions());
  if (srv.err) {
    winCtx->Cancel();
    return 0;
  }
  window(winCtx, kTitle, srv.value.URL, dataDir, kWidth, kHeight);
  winCtx->Cancel();
  mode->awaitRunEnd();
  return 0;
}

int runGUI(base::ContextPtr ctx, kunde::Config cfg) { return runGUIWith(std::move(ctx), std::move(cfg), ui::Window); }

}  // namespace kundeapp
