// Start-up on Windows. The program is a GUI application, so it has no
// console of its own; the interrupt comes
// - from the console it was started in (Ctrl+C, Ctrl+Break, closing that
//   console), once the program has attached to it, and
// - from the end of the Windows session (log off, shut down, restart), which
//   a GUI program learns through WM_QUERYENDSESSION and WM_ENDSESSION sent to
//   its top-level windows: a hidden one of its own receives them.
// At the end of a session Windows ends the process soon after the handler
// returns, so the handler cancels the run and waits for runEnded: the mesh
// node's logout is bounded to 3 s, inside the time Windows grants.
#include "startup.h"

#include "base/text_windows.h"

#include <shellapi.h>

#include <atomic>
#include <thread>

namespace kundeapp {
namespace {

constexpr DWORD kEndWaitMs = 4500;  // Windows waits 5 s before it offers to end a busy program

base::ContextPtr interruptCtx;
HANDLE endedEvent = nullptr;  // set by runEnded
std::atomic<int> interrupts{0};

// Cancels the interrupt context; true when this was the first interrupt.
bool interrupt() {
  if (interrupts.fetch_add(1) != 0) return false;
  if (interruptCtx) interruptCtx->Cancel();
  return true;
}

void waitForEnd() {
  if (endedEvent) WaitForSingleObject(endedEvent, kEndWaitMs);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second Ctrl+C goes on to the default handler, which ends the program.
      return interrupt() ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: let the run log out first.
      interrupt();
      waitForEnd();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK sessionWndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      ShutdownBlockReasonCreate(w, L"Quazeno® Remote meldet sich vom Netz ab …");
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        interrupt();
        waitForEnd();
      }
      ShutdownBlockReasonDestroy(w);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

// The hidden top-level window and its message loop, on a thread of its own
// so that it answers even while the start task is busy. Message-only windows
// get no session messages, so this one is an ordinary window never shown.
void watchSession() {
  std::thread([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuazenoRemoteSession";
    if (!RegisterClassW(&wc)) return;
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"Quazeno Remote", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, wc.hInstance, nullptr);
    if (!w) return;  // no desktop (a service session): nothing to watch
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }).detach();
}

}  // namespace

void initProcess() {
  // Ctrl+C in the console the program was started from reaches a GUI
  // program only after it attaches to that console. Its standard handles
  // stay as they are: output shows where the caller redirected it.
  AttachConsole(ATTACH_PARENT_PROCESS);
}

std::vector<std::string> commandLine(int, char**) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every
  // name ("C:\Users\Łukasz"); the wide command line can.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return args;
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(w[i]));
  LocalFree(w);
  return args;
}

base::ContextPtr interruptContext() {
  interruptCtx = base::Context::WithCancel(base::Context::Background());
  endedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  watchSession();
  return interruptCtx;
}

void runEnded() {
  if (endedEvent) SetEvent(endedEvent);
}

}  // namespace kundeapp
