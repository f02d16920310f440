// The window's dispatcher on Windows: Dispatch posts to a message-only window
// of the window's thread, whose procedure runs the task there.
//
// Thread rules: Dispatch may be called from any thread; Make and close only
// on the window's thread.
#pragma once

#include "ui/window.h"

// Winsock 2 before windows.h, which would otherwise pull in the old one that
// Asio refuses.
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>

namespace ui {

// Dispatch posts to a message-only window of the window's thread. After
// close nothing is posted any more, and what was queued is dropped unrun.
class WinDispatcher : public Dispatcher {
 public:
  // A dispatcher with its message-only window, made on the window's
  // thread; none when the window could not be made.
  static std::shared_ptr<WinDispatcher> Make();
  explicit WinDispatcher(HWND hwnd) : hwnd_(hwnd) {}

  void Dispatch(std::function<void()> fn) override;

  // On the window's thread.
  void close();

 private:
  std::mutex mu_;
  HWND hwnd_;
};

}  // namespace ui
