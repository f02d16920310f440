// The application window: the customer page in a small top-level window of
// its own, drawn by the platform's web view (WebKitGTK on Linux, WebView2 on
// Windows). Where no web view can be made (no display, control missing) the
// page opens in the default browser instead.
//
// Thread rules: Window runs the window on the calling thread (the process's
// first thread) and returns when the window is gone. Of a View only
// Dispatcher::Dispatch may be used from another thread; everything else
// belongs to the window's thread.
#pragma once

#include "base/context.h"

#include <functional>
#include <memory>
#include <string>

namespace ui {

// The page's background (its --bg), which the window shows from its first
// frame until the page has painted.
struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kPageBackground{0x12, 0x12, 0x12};

// What closing the window asks first while work is in progress.
inline constexpr char kCloseQuestion[] = "Die Diagnose läuft noch. Wirklich beenden?";

// What the window mode tells the window and learns from it; both may be empty.
struct WindowHooks {
  // True while closing would cut off the customer's diagnosis: closing the
  // window then asks kCloseQuestion first. Called on the window's thread.
  std::function<bool()> busy;
  // Called when there is no window and the page opened in the browser: at
  // first, and each time ShowAgain opens it again.
  std::function<void()> noWindow;
};

// Shows url in a window of the given size, titled title, keeping the web
// view's data under dataDir, until the customer closes it or ctx ends.
// Without a window: opens url in the default browser and waits for ctx.
void Window(base::ContextPtr ctx, const std::string& title, const std::string& url, const std::string& dataDir,
            int width, int height, const WindowHooks& hooks = {});

// Brings the window that Window shows to the front, or, where it runs without
// a window, opens its page in the browser again (a second start of the
// program asks for this). Any thread. True only when that was done: false
// while no Window runs, before its window exists and once it is closing.
bool ShowAgain();

// Hands work to the window's thread. Outlives the view: once the view is gone,
// dispatched work is dropped without running.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Dispatch(std::function<void()> fn) = 0;
};

// One platform's web view, one file per platform (window_gtk.cpp, window_windows.cpp).
class View {
 public:
  virtual ~View() = default;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the message loop until the window closes or Terminate is called.
  virtual void Run() = 0;
  // Ends Run's loop; called on the window's thread (through the dispatcher).
  virtual void Terminate() = 0;
  // Shows the window and brings it to the front; called on the window's
  // thread. False when the window is gone or closing.
  virtual bool Present() = 0;
  // Closes the window, once, after Run has returned.
  virtual void Destroy() = 0;
  virtual std::shared_ptr<Dispatcher> dispatcher() = 0;
};

struct ViewOptions {
  std::string title;
  std::string dataDir;
  int width = 0;
  int height = 0;
  // See WindowHooks::busy.
  std::function<bool()> busy;
};

// A shown, centred window with the program's icon, developer tools and
// context menu off; nullptr when the platform cannot make one.
std::unique_ptr<View> createView(const ViewOptions& o);

}  // namespace ui
