#include "ui/window.h"

#include "ui/ui.h"

#include <asio/system_executor.hpp>

#include <future>

namespace ui {
namespace {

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
  view->Navigate(url);
  view->Run();
  closer.reset();
  view->Destroy();
}

}  // namespace ui
