// A COM completion handler of the WebView2 control around a callable, for the
// two asynchronous steps of making the control (its environment, then its
// controller).
//
// Thread rules: the control calls a handler on the thread of its apartment
// (the window's); references may be counted from any thread.
#pragma once

#include "ui/webview2.h"

#include <atomic>
#include <functional>

namespace ui::webview2 {

// A COM completion handler around a callable: IUnknown and its own interface,
// counted references, deleted with the last one.
template <class Iface, class Arg>
class Handler final : public Iface {
 public:
  using Fn = std::function<void(HRESULT, Arg)>;
  Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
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
  ~Handler() = default;
  const IID iid_;
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

using EnvHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment*>;
using CtlHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller*>;

}  // namespace ui::webview2
