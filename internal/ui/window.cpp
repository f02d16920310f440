#include "ui/window.h"

#include "ui/ui.h"

#include <asio/system_executor.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

namespace ui {
namespace {

using namespace std::chrono_literals;

// What ShowAgain does for the Window that runs now; empty while none runs.
std::mutex showMu;
std::function<bool()> showRunning;

// Sets what ShowAgain does for as long as it lives.
struct ShowWith {
  explicit ShowWith(std::function<bool()> fn) {
    std::lock_guard lk(showMu);
    showRunning = std::move(fn);
  }
  ~ShowWith() {
    std::lock_guard lk(showMu);
    showRunning = nullptr;
  }
};

void waitDone(const base::ContextPtr& ctx) {
  auto done = std::make_shared<std::promise<void>>();
  auto reg = ctx->OnDone(asio::system_executor(), [done] { done->set_value(); });
  done->get_future().wait();
}

// Presents the view on its thread and waits for the outcome: false when the
// dispatcher drops the work (the view is gone) or the window thread does not
// get to it in time.
bool presentOn(const std::shared_ptr<Dispatcher>& d, View* v) {
  struct Outcome {
    std::promise<bool> p;
    std::atomic<bool> set{false};
    void put(bool ok) {
      if (!set.exchange(true)) p.set_value(ok);
    }
  };
  // Dropped unrun, the work says so as its last copy goes.
  struct Guard {
    std::shared_ptr<Outcome> o;
    ~Guard() {
      if (o) o->put(false);
    }
  };
  auto o = std::make_shared<Outcome>();
  auto result = o->p.get_future();
  auto g = std::make_shared<Guard>();
  g->o = o;
  d->Dispatch([g, v] { g->o->put(v->Present()); });
  g.reset();
  return result.wait_for(5s) == std::future_status::ready && result.get();
}

}  // namespace

void Window(base::ContextPtr ctx, const std::string& title, const std::string& url, const std::string& dataDir,
            int width, int height, const WindowHooks& hooks) {
  std::unique_ptr<View> view = createView({title, dataDir, width, height, hooks.busy});
  if (!view) {
    auto open = [ctx, url, noWindow = hooks.noWindow] {
      if (ctx->Done()) return false;  // ending: nothing to show any more
      if (noWindow) noWindow();
      OpenBrowser(url);
      return true;
    };
    ShowWith show(open);
    open();
    waitDone(ctx);
    return;
  }
  // The closer: when ctx ends, end the loop on the window's thread. The raw
  // pointer is only used there, while the dispatcher still runs work, which
  // it stops doing in Destroy, before the view goes.
  auto closer = ctx->OnDone(asio::system_executor(), [d = view->dispatcher(), v = view.get()] {
    d->Dispatch([v] { v->Terminate(); });
  });
  {
    ShowWith show([d = view->dispatcher(), v = view.get()] { return presentOn(d, v); });
    view->Navigate(url);
    view->Run();
  }
  closer.reset();
  view->Destroy();
}

bool ShowAgain() {
  std::function<bool()> show;
  {
    std::lock_guard lk(showMu);
    show = showRunning;
  }
  return show && show();
}

}  // namespace ui
