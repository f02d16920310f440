// The window on Windows: a top-level Win32 window hosting a WebView2
// control, bound through the control's plain COM interfaces (WebView2.h of
// the WebView2 SDK, loader linked statically). Creation is asynchronous in
// WebView2; it is driven to completion by pumping this thread's messages.
#include "ui/wide_windows.h"
#include "ui/window.h"

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace ui {
namespace {

constexpr wchar_t kWindowClass[] = L"QuazenoRemoteWindow";
constexpr wchar_t kDispatchClass[] = L"QuazenoRemoteDispatch";
constexpr UINT kDispatchMsg = WM_APP + 1;

using detail::widen;

// A one-shot COM completion handler around a callable.
template <class Iface, class Arg, class Fn>
class Handler : public Iface {
 public:
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == __uuidof(Iface)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg arg) override {
    fn_(result, arg);
    return S_OK;
  }

 private:
  virtual ~Handler() = default;
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

template <class Iface, class Arg, class Fn>
Iface* handler(Fn fn) {
  return new Handler<Iface, Arg, Fn>(std::move(fn));
}

// Dispatch posts to a message-only window of the window's thread. After
// Destroy nothing is posted any more, and what was queued is dropped.
class WinDispatcher : public Dispatcher {
 public:
  explicit WinDispatcher(HWND hwnd) : hwnd_(hwnd) {}

  void Dispatch(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    std::lock_guard lk(mu_);
    if (!hwnd_ || !PostMessageW(hwnd_, kDispatchMsg, 0, reinterpret_cast<LPARAM>(task))) delete task;
  }

  void close() {
    HWND h;
    {
      std::lock_guard lk(mu_);
      h = hwnd_;
      hwnd_ = nullptr;
    }
    if (!h) return;
    MSG msg;
    while (PeekMessageW(&msg, h, kDispatchMsg, kDispatchMsg, PM_REMOVE)) {
      delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
    DestroyWindow(h);
  }

 private:
  std::mutex mu_;
  HWND hwnd_;
};

LRESULT CALLBACK dispatchProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kDispatchMsg) {
    auto* task = reinterpret_cast<std::function<void()>*>(lp);
    (*task)();
    delete task;
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

class EdgeView;

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

class EdgeView : public View {
 public:
  // Returns false when the window or the control can't be made; the caller
  // then destroys this half-made view and takes the browser fallback.
  bool create(const ViewOptions& o) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return false;
    comInit_ = true;
    HINSTANCE inst = GetModuleHandleW(nullptr);

    WNDCLASSEXW dc{};
    dc.cbSize = sizeof dc;
    dc.lpfnWndProc = dispatchProc;
    dc.hInstance = inst;
    dc.lpszClassName = kDispatchClass;
    RegisterClassExW(&dc);
    HWND msgWnd = CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (!msgWnd) return false;
    dispatcher_ = std::make_shared<WinDispatcher>(msgWnd);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB(0x12, 0x12, 0x12));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);

    // Centred on the primary screen, the size as given (no DPI scaling).
    int x = (GetSystemMetrics(SM_CXSCREEN) - o.width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - o.height) / 2;
    std::wstring title = widen(o.title);
    hwnd_ = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, o.width, o.height, nullptr,
                            nullptr, inst, this);
    if (!hwnd_) return false;
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetFocus(hwnd_);
    return embed(widen(o.dataDir));
  }

  ~EdgeView() override {
    Destroy();
    if (comInit_) CoUninitialize();
  }

  void Navigate(const std::string& url) override {
    if (webview_) webview_->Navigate(widen(url).c_str());
  }

  void Run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void Terminate() override { PostQuitMessage(0); }

  void Destroy() override {
    if (dispatcher_) dispatcher_->close();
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
  }

  std::shared_ptr<Dispatcher> dispatcher() override { return dispatcher_; }

  void resize() {
    if (!controller_ || !hwnd_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  void focus() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void closedByUser() {
    hwnd_ = nullptr;
    PostQuitMessage(0);
  }

 private:
  // Creates the environment and the controller, pumping messages until both
  // have reported back.
  bool embed(const std::wstring& dataDir) {
    std::atomic<int> state{0};  // 0 pending, 1 done, -1 failed
    HWND parent = hwnd_;
    auto onController = [this, &state](HRESULT hr, ICoreWebView2Controller* c) {
      if (FAILED(hr) || !c) {
        state = -1;
        return;
      }
      c->AddRef();
      controller_ = c;
      if (FAILED(c->get_CoreWebView2(&webview_)) || !webview_) {
        state = -1;
        return;
      }
      ICoreWebView2Settings* s = nullptr;
      if (SUCCEEDED(webview_->get_Settings(&s)) && s) {
        s->put_AreDevToolsEnabled(FALSE);
        s->put_AreDefaultContextMenusEnabled(FALSE);
        s->Release();
      }
      state = 1;
    };
    auto onEnv = [parent, &state, onController](HRESULT hr, ICoreWebView2Environment* env) {
      if (FAILED(hr) || !env) {
        state = -1;
        return;
      }
      auto* h = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller*>(
          onController);
      if (FAILED(env->CreateCoreWebView2Controller(parent, h))) state = -1;
      h->Release();
    };
    auto* h =
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment*>(onEnv);
    HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(nullptr, dataDir.c_str(), nullptr, h);
    h->Release();
    if (FAILED(hr)) return false;

    MSG msg;
    while (state == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (state != 1) return false;
    resize();
    focus();
    return true;
  }

  bool comInit_ = false;
  HWND hwnd_ = nullptr;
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
  switch (msg) {
    case WM_SIZE:
      if (view) view->resize();
      break;
    case WM_SETFOCUS:
    case WM_ACTIVATE:
      // The page keeps the keyboard focus whenever the window gets it.
      if (view && (msg == WM_SETFOCUS || LOWORD(wp) != WA_INACTIVE)) view->focus();
      break;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      if (view) view->closedByUser();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

std::unique_ptr<View> createView(const ViewOptions& o) {
  auto v = std::make_unique<EdgeView>();
  if (!v->create(o)) return nullptr;
  return v;
}

}  // namespace ui
