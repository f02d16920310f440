#include "ui/window.h"

#include "ui/ui.h"

#include <asio/system_executor.hpp>

#include <future>
#include <mutex>

namespace ui {
namespace {

// What ShowAgain does for the Window that runs now; empty while none runs.
std::mutex showMu;
std::function<void()> showRunning;

// Sets what ShowAgain does for as long as it lives.
struct ShowWith {
  explicit ShowWith(std::function<void()> fn) {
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

}  // namespace

void Window(base::ContextPtr ctx, const std::string& title, const std::string& url, const std::string& dataDir,
            int width, int height, const WindowHooks& hooks) {
  std::unique_ptr<View> view = createView({title, dataDir, width, height, hooks.busy});
  if (!view) {
    if (hooks.noWindow) hooks.noWindow();
    ShowWith show([url] { OpenBrowser(url); });
    OpenBrowser(url);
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
    ShowWith show([d = view->dispatcher(), v = view.get()] { d->Dispatch([v] { v->Present(); }); });
    view->Navigate(url);
    view->Run();
  }
  closer.reset();
  view->Destroy();
}

void ShowAgain() {
  std::lock_guard lk(showMu);
  if (showRunning) showRunning();
}

}  // namespace ui
