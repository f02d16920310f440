// The window on Windows: a top-level Win32 window hosting Microsoft's WebView2
// control, found and loaded at run time (webview2_windows.cpp). Creating the
// control is asynchronous; createView drives it to completion by pumping this
// thread's messages. Whatever fails on the way, createView cleans up, logs one
// line saying why and returns no view, so that the page opens in the browser.
// The window's dispatcher is in dispatch_windows.cpp, the control's completion
// handlers in webview2_handler.h.
#include "ui/window.h"

#include "platform/folders.h"
#include "ui/dispatch_windows.h"
#include "ui/webview2.h"
#include "ui/webview2_handler.h"
#include "ui/webview2_place.h"
#include "base/text_windows.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace ui {
namespace {

using namespace webview2;
using base::Widen;

constexpr wchar_t kWindowClass[] = L"QuazenoRemoteWindow";
constexpr UINT_PTR kCreateTimer = 1;
// The first start of the control on a slow laptop takes a few seconds; a
// runtime that has not answered in this time will not.
constexpr UINT kCreateLimitMs = 30000;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

// The one line that says why there is no window. A GUI program has no console:
// the line goes to the standard error (seen when it is redirected) and to the
// debugger output.
void logNoWindow(const std::string& why) {
  std::string line = "Kein Fenster: " + why + " – die Seite öffnet sich im Browser.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  OutputDebugStringW(Widen(line).c_str());
}

using EnvHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment*>;
using CtlHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller*>;

// What the asynchronous creation hands back. Shared with the completion
// handlers, which may still be called when createView has given up.
struct Creation {
  enum State { Pending, Done, Failed } state = Pending;
  bool abandoned = false;
  std::string why;
  HWND parent = nullptr;
  ICoreWebView2Environment* env = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  void fail(std::string w) {
    if (state != Pending) return;
    state = Failed;
    why = std::move(w);
  }
};

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

class EdgeView : public View {
 public:
  // Empty when the window with its control is shown, else why not.
  std::string create(const ViewOptions& o) {
    busy_ = o.busy;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return "COM nicht verfügbar (" + hresultText(hr) + ")";
    comInit_ = true;

    // Runtime first: without one, no window flashes up before the browser.
    LoadedRuntime rt = LoadRuntime();
    if (!rt.why.empty()) return rt.why;
    // The control's folder, made (with any missing parent) for the user only.
    if (auto err = platform::MkdirAll(o.dataDir)) return "Ordner für das Fenster nicht angelegt: " + err.message();
    std::wstring dataDir = Widen(o.dataDir);
    for (wchar_t& ch : dataDir) {
      if (ch == L'/') ch = L'\\';  // the control gets the folder in Windows' own spelling
    }
    SetLastError(0);
    if (!makeWindows(o)) {
      DWORD err = GetLastError();
      return err ? "Fenster nicht erstellt (" + hresultText(HRESULT_FROM_WIN32(err)) + ")" : "Fenster nicht erstellt";
    }
    return embed(rt, dataDir);
  }

  ~EdgeView() override {
    Destroy();
    if (comInit_) CoUninitialize();
  }

  void Navigate(const std::string& url) override {
    if (webview_) webview_->Navigate(Widen(url).c_str());
  }

  void Run() override {
    if (closed_) return;  // closed by the customer while the control was made
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void Terminate() override {
    terminated_ = true;
    PostQuitMessage(0);
  }

  bool Present() override {
    if (!hwnd_ || closed_ || terminated_) return false;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    // The second start that asked for this let this process take the
    // foreground (AllowSetForegroundWindow).
    SetForegroundWindow(hwnd_);
    return true;
  }

  void Destroy() override {
    if (dispatcher_) dispatcher_->close();
    if (creation_) {
      creation_->abandoned = true;
      if (creation_->env) creation_->env->Release();
      creation_->env = nullptr;
      creation_ = nullptr;
    }
    if (controller_) {
      controller_->Close();
      controller_->Release();
      controller_ = nullptr;
    }
    if (webview_) {
      webview_->Release();
      webview_ = nullptr;
    }
    if (hwnd_) {
      HWND h = hwnd_;
      hwnd_ = nullptr;
      SetWindowLongPtrW(h, GWLP_USERDATA, 0);
      DestroyWindow(h);
    }
    setIcons(0);
  }

  std::shared_ptr<Dispatcher> dispatcher() override { return dispatcher_; }

  // ---- called by windowProc ----

  void resize() {
    if (!controller_ || !hwnd_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  void moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  void focus() {
    if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
  }

  void dpiChanged(UINT dpi, const RECT& suggested) {
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    setIcons(dpi);
  }

  void createTimedOut() {
    KillTimer(hwnd_, kCreateTimer);
    if (creation_) creation_->fail("WebView2-Laufzeit antwortet nicht");
  }

  // The customer's close (title bar, Alt+F4): at once without work in
  // progress, else only after a yes.
  bool mayClose() {
    if (!busy_ || asking_ || !busy_()) return !asking_;
    asking_ = true;
    int answer = MessageBoxW(hwnd_, Widen(kCloseQuestion).c_str(), L"Verbindung beenden",
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    asking_ = false;
    return answer == IDYES;
  }

  void closedByUser() {
    hwnd_ = nullptr;
    closed_ = true;
    if (creation_) creation_->fail("Fenster während des Starts geschlossen");
    PostQuitMessage(0);
  }

 private:
  bool makeWindows(const ViewOptions& o) {
    dispatcher_ = WinDispatcher::Make();
    if (!dispatcher_) return false;
    HINSTANCE inst = GetModuleHandleW(nullptr);

    static HBRUSH background = CreateSolidBrush(RGB(kPageBackground.r, kPageBackground.g, kPageBackground.b));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = background;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);

    // Made hidden on the primary monitor, then sized for that monitor's DPI,
    // centred in its work area and shown.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
    std::wstring title = Widen(o.title);
    hwnd_ = CreateWindowExW(0, kWindowClass, title.c_str(), kStyle, mi.rcWork.left, mi.rcWork.top, o.width,
                            o.height, nullptr, nullptr, inst, this);
    if (!hwnd_) return false;
    UINT dpi = GetDpiForWindow(hwnd_);
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, kStyle, FALSE, 0, dpi ? dpi : 96);
    Box r = CentredWindow(o.width, o.height, dpi, {-frame.left, -frame.top, frame.right, frame.bottom},
                          {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom});
    SetWindowPos(hwnd_, nullptr, r.left, r.top, r.width(), r.height(), SWP_NOZORDER | SWP_NOACTIVATE);
    setIcons(dpi);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    return true;
  }

  // The program's icon (group 1) in the sizes the title bar and the task
  // switcher want at dpi; dpi 0 only frees the previous ones.
  void setIcons(UINT dpi) {
    HICON big = nullptr, small = nullptr;
    if (dpi && hwnd_) {
      HINSTANCE inst = GetModuleHandleW(nullptr);
      big = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetricsForDpi(SM_CXICON, dpi),
                                          GetSystemMetricsForDpi(SM_CYICON, dpi), 0));
      small = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                            GetSystemMetricsForDpi(SM_CXSMICON, dpi),
                                            GetSystemMetricsForDpi(SM_CYSMICON, dpi), 0));
      SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
      SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
    if (bigIcon_) DestroyIcon(bigIcon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
    bigIcon_ = big;
    smallIcon_ = small;
  }

  // Creates the environment and the controller, pumping messages until both
  // have reported back, the customer closed the window or the time is up.
  std::string embed(const LoadedRuntime& rt, const std::wstring& dataDir) {
    auto c = std::make_shared<Creation>();
    c->parent = hwnd_;
    creation_ = c;

    auto onController = [c](HRESULT hr, ICoreWebView2Controller* ctl) {
      if (c->abandoned || c->state != Creation::Pending) {
        if (SUCCEEDED(hr) && ctl) ctl->Close();
        return;
      }
      if (FAILED(hr) || !ctl) return c->fail("WebView2-Steuerelement nicht erstellt (" + hresultText(hr) + ")");
      ctl->AddRef();
      c->controller = ctl;
      c->state = Creation::Done;
    };
    auto onEnv = [c, onController](HRESULT hr, ICoreWebView2Environment* env) {
      if (c->abandoned || c->state != Creation::Pending) return;
      if (FAILED(hr) || !env) return c->fail("WebView2-Umgebung nicht erstellt (" + hresultText(hr) + ")");
      env->AddRef();
      c->env = env;
      auto* h = new CtlHandler(kIID_ControllerCompletedHandler, onController);
      HRESULT chr = env->CreateCoreWebView2Controller(c->parent, h);
      h->Release();
      if (FAILED(chr)) c->fail("WebView2-Steuerelement nicht erstellt (" + hresultText(chr) + ")");
    };

    auto* h = new EnvHandler(kIID_EnvironmentCompletedHandler, onEnv);
    HRESULT hr = rt.start(dataDir, h);
    h->Release();
    if (FAILED(hr)) return "WebView2-Umgebung nicht erstellt (" + hresultText(hr) + ")";

    SetTimer(hwnd_, kCreateTimer, kCreateLimitMs, nullptr);
    MSG msg;
    while (c->state == Creation::Pending && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (hwnd_) KillTimer(hwnd_, kCreateTimer);
    if (closed_) return {};  // the customer closed the window: a view that is already closed
    if (c->state != Creation::Done) return c->why.empty() ? "WebView2 beendet" : c->why;
    return configure(c->controller);
  }

  std::string configure(ICoreWebView2Controller* ctl) {
    controller_ = ctl;
    creation_->controller = nullptr;
    // Until the page paints, the control shows the page's own dark colour,
    // not a white flash. An older runtime without it still shows the page.
    ICoreWebView2Controller2* ctl2 = nullptr;
    if (SUCCEEDED(controller_->QueryInterface(kIID_ICoreWebView2Controller2, reinterpret_cast<void**>(&ctl2))) &&
        ctl2) {
      ctl2->put_DefaultBackgroundColor(Color{255, kPageBackground.r, kPageBackground.g, kPageBackground.b});
      ctl2->Release();
    }
    HRESULT hr = controller_->get_CoreWebView2(&webview_);
    if (FAILED(hr) || !webview_) return "WebView2-Ansicht fehlt (" + hresultText(hr) + ")";
    ICoreWebView2Settings* s = nullptr;
    hr = webview_->get_Settings(&s);
    if (FAILED(hr) || !s) return "WebView2-Einstellungen fehlen (" + hresultText(hr) + ")";
    // A kiosk-like page: no developer tools, no browser menus, no status bar
    // with link targets, no zoom by Ctrl+wheel (the page is laid out for its window).
    HRESULT results[] = {s->put_AreDevToolsEnabled(FALSE), s->put_AreDefaultContextMenusEnabled(FALSE),
                         s->put_IsStatusBarEnabled(FALSE), s->put_IsZoomControlEnabled(FALSE)};
    s->Release();
    for (HRESULT r : results) {
      if (FAILED(r)) return "WebView2-Einstellungen nicht gesetzt (" + hresultText(r) + ")";
    }
    resize();
    focus();
    return {};
  }

  bool comInit_ = false;
  bool closed_ = false;
  bool terminated_ = false;
  bool asking_ = false;
  std::function<bool()> busy_;
  HWND hwnd_ = nullptr;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  std::shared_ptr<Creation> creation_;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
  std::shared_ptr<WinDispatcher> dispatcher_;
};

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* view = reinterpret_cast<EdgeView*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!view) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_SIZE:
      view->resize();
      break;
    case WM_MOVE:
      view->moved();
      break;
    case WM_DPICHANGED:
      view->dpiChanged(HIWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_SETFOCUS:
      view->focus();
      break;
    case WM_ACTIVATE:
      // The page keeps the keyboard focus whenever the window gets it.
      if (LOWORD(wp) != WA_INACTIVE) view->focus();
      break;
    case WM_TIMER:
      if (wp == kCreateTimer) {
        view->createTimedOut();
        return 0;
      }
      break;
    case WM_CLOSE:
      if (!view->mayClose()) return 0;
      break;
    case WM_DESTROY:
      SetWindowLongPtrW(h, GWLP_USERDATA, 0);
      view->closedByUser();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

std::unique_ptr<View> createView(const ViewOptions& o) {
  auto v = std::make_unique<EdgeView>();
  std::string why = v->create(o);
  if (!why.empty()) {
    v.reset();  // closes what was made before the fallback opens the browser
    logNoWindow(why);
    return nullptr;
  }
  return v;
}

}  // namespace ui
