/*
 * Runs tasks on the window's thread. Dispatch boxes each function on the heap and posts its
 * pointer in a private message to a message-only window, and dispatchProc, run by that thread's
 * message loop, calls and frees it. The mutex guards the handle, so close can clear it while other
 * threads post, then free any tasks still queued.
 */
#include "ui/dispatch_windows.h"

namespace ui {
namespace {

constexpr wchar_t kDispatchClass[] = L"QuazenoRemoteDispatch";
constexpr UINT kDispatchMsg = WM_APP + 1;

LRESULT CALLBACK dispatchProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kDispatchMsg) {
    auto* task = reinterpret_cast<std::function<void()>*>(lp);
    (*task)();
    delete task;
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

std::shared_ptr<WinDispatcher> WinDispatcher::Make() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW dc{};
  dc.cbSize = sizeof dc;
  dc.lpfnWndProc = dispatchProc;
  dc.hInstance = inst;
  dc.lpszClassName = kDispatchClass;
  RegisterClassExW(&dc);  // fails harmlessly when already registered
  HWND msgWnd = CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (!msgWnd) return nullptr;
  return std::make_shared<WinDispatcher>(msgWnd);
}

void WinDispatcher::Dispatch(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  std::lock_guard lk(mu_);
  // If the post fails, ownership stays here, so the task is freed rather than leaked.
  if (!hwnd_ || !PostMessageW(hwnd_, kDispatchMsg, 0, reinterpret_cast<LPARAM>(task))) delete task;
}

void WinDispatcher::close() {
  HWND h;
  {
    std::lock_guard lk(mu_);
    h = hwnd_;
    hwnd_ = nullptr;
  }
  if (!h) return;
  MSG msg;
  // Only this window's dispatch messages are removed, and each lParam is a boxed task that nothing
  // else would free.
  while (PeekMessageW(&msg, h, kDispatchMsg, kDispatchMsg, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DestroyWindow(h);
}

}  // namespace ui
