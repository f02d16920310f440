// One run per working folder on Windows: a named mutex in the user's session
// whose name comes from the folder's full path (case folded, as Windows
// compares paths), kept while the run lasts (Windows removes it when the
// process ends, however it ends); a second start finds the running program's
// message-only window of the same name and asks it to show its window.
#include "instance.h"

#include "platform/folders.h"
#include "base/text_windows.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace kundeapp {
namespace {

constexpr wchar_t kClass[] = L"QuazenoRemoteInstance";
constexpr UINT kShowMsg = WM_APP + 1;
// The answers to kShowMsg.
constexpr LRESULT kShown = 1;
constexpr LRESULT kNotShown = 2;

// "QuazenoRemote-" and a hash of the folder's full path.
std::wstring folderKey(const std::string& stateDir) {
  std::wstring w = base::Widen(stateDir);
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) full.resize(n);
  else full = w;
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (wchar_t c : full) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ULL;
  }
  std::wstring key = L"QuazenoRemote-";
  for (int shift = 60; shift >= 0; shift -= 4) key += L"0123456789abcdef"[(h >> shift) & 0xF];
  return key;
}

class MutexHold : public FolderHold {
 public:
  MutexHold(std::wstring key, HANDLE mutex) : key_(std::move(key)), mutex_(mutex) {}

  ~MutexHold() override {
    if (thread_.joinable()) {
      if (HWND w = window_.load()) PostMessageW(w, WM_CLOSE, 0, 0);
      thread_.join();
    }
    if (mutex_) CloseHandle(mutex_);
  }

  void OnShow(std::function<bool()> show) override {
    if (!mutex_ || thread_.joinable()) return;
    show_ = std::move(show);
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, made] { serve(made); });
    // Made (or failed) before the start goes on, so that a second start
    // from now on finds it.
    WaitForSingleObject(made, INFINITE);
    CloseHandle(made);
  }

 private:
  static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<MutexHold*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case kShowMsg:
        if (!self) return 0;
        return self->show_() ? kShown : kNotShown;
      case WM_CLOSE:
        DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(w, msg, wp, lp);
    }
  }

  void serve(HANDLE made) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, kClass, key_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (w) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_.store(w);
    SetEvent(made);
    if (!w) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    window_.store(nullptr);
  }

  const std::wstring key_;
  HANDLE mutex_;
  std::function<bool()> show_;
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderHold> holdFolder(const std::string& stateDir) {
  std::wstring key = folderKey(stateDir);
  // "Local\": the user's own session.
  HANDLE m = CreateMutexW(nullptr, FALSE, (L"Local\\" + key).c_str());
  DWORD err = GetLastError();
  if (m && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return nullptr;
  }
  if (!m && err == ERROR_ACCESS_DENIED) return nullptr;  // made by the other run under other rights
  return std::make_unique<MutexHold>(key, m);
}

ShowAnswer askToShow(const std::string& stateDir) {
  std::wstring key = folderKey(stateDir);
  HWND w = FindWindowExW(HWND_MESSAGE, nullptr, kClass, key.c_str());
  if (!w) return ShowAnswer::NoAnswer;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // This start came from the customer, so it may hand the foreground on.
  AllowSetForegroundWindow(pid);
  // Showing a window waits for the window's thread, a few seconds at most.
  DWORD_PTR res = 0;
  if (SendMessageTimeoutW(w, kShowMsg, 0, 0, SMTO_ABORTIFHUNG, 10000, &res) == 0) return ShowAnswer::NotShown;
  return res == static_cast<DWORD_PTR>(kShown) ? ShowAnswer::Shown : ShowAnswer::NotShown;
}

}  // namespace kundeapp
