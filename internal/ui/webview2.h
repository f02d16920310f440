// The few COM interfaces of Microsoft's WebView2 control that the Windows
// window uses, declared here from the control's public interface definitions,
// and the loader that creates the control's environment from the installed
// runtime without WebView2Loader.dll.
//
// A COM interface is its vtable: every method sits at the index the interface
// definition gives it, so methods we never call stay declared as placeholders
// (slotN) to keep the ones we call in place. Interface IDs are explicit
// constants because our declarations carry no __uuidof.
//
// Thread rules: WebView2 objects belong to the single-threaded apartment of
// the thread that created the environment; call them only there.
#pragma once

// Winsock 2 before windows.h, which would otherwise pull in the old one that
// Asio refuses.
#include <winsock2.h>
#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <string>

namespace ui::webview2 {

struct EventRegistrationToken {
  std::int64_t value;
};

inline constexpr IID kIID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID kIID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr IID kIID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr IID kIID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr IID kIID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr IID kIID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID kIID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// Placeholders: a slot we never call, declared so that later slots keep their index.
#define KUNDE_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE slot##n() = 0

struct ICoreWebView2Settings : IUnknown {
  KUNDE_WV2_SLOT(0);  // get_IsScriptEnabled
  KUNDE_WV2_SLOT(1);  // put_IsScriptEnabled
  KUNDE_WV2_SLOT(2);  // get_IsWebMessageEnabled
  KUNDE_WV2_SLOT(3);  // put_IsWebMessageEnabled
  KUNDE_WV2_SLOT(4);  // get_AreDefaultScriptDialogsEnabled
  KUNDE_WV2_SLOT(5);  // put_AreDefaultScriptDialogsEnabled
  KUNDE_WV2_SLOT(6);  // get_IsStatusBarEnabled
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  KUNDE_WV2_SLOT(8);  // get_AreDevToolsEnabled
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  KUNDE_WV2_SLOT(10);  // get_AreDefaultContextMenusEnabled
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  KUNDE_WV2_SLOT(12);  // get_AreHostObjectsAllowed
  KUNDE_WV2_SLOT(13);  // put_AreHostObjectsAllowed
  KUNDE_WV2_SLOT(14);  // get_IsZoomControlEnabled
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  KUNDE_WV2_SLOT(16);  // get_IsBuiltInErrorPageEnabled
  KUNDE_WV2_SLOT(17);  // put_IsBuiltInErrorPageEnabled
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  KUNDE_WV2_SLOT(1);  // get_Source
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // Slots 3 to 57 follow; none is called, and nothing derives from this.
};

enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };

struct ICoreWebView2Controller : IUnknown {
  KUNDE_WV2_SLOT(0);  // get_IsVisible
  KUNDE_WV2_SLOT(1);  // put_IsVisible
  KUNDE_WV2_SLOT(2);  // get_Bounds
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  KUNDE_WV2_SLOT(4);   // get_ZoomFactor
  KUNDE_WV2_SLOT(5);   // put_ZoomFactor
  KUNDE_WV2_SLOT(6);   // add_ZoomFactorChanged
  KUNDE_WV2_SLOT(7);   // remove_ZoomFactorChanged
  KUNDE_WV2_SLOT(8);   // SetBoundsAndZoomFactor
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  KUNDE_WV2_SLOT(10);  // add_MoveFocusRequested
  KUNDE_WV2_SLOT(11);  // remove_MoveFocusRequested
  KUNDE_WV2_SLOT(12);  // add_GotFocus
  KUNDE_WV2_SLOT(13);  // remove_GotFocus
  KUNDE_WV2_SLOT(14);  // add_LostFocus
  KUNDE_WV2_SLOT(15);  // remove_LostFocus
  KUNDE_WV2_SLOT(16);  // add_AcceleratorKeyPressed
  KUNDE_WV2_SLOT(17);  // remove_AcceleratorKeyPressed
  KUNDE_WV2_SLOT(18);  // get_ParentWindow
  KUNDE_WV2_SLOT(19);  // put_ParentWindow
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// A colour as the control takes it: alpha first, 0 to 255 each.
struct Color {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

// What the control has drawn until the page paints (every runtime since 2021).
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  KUNDE_WV2_SLOT(23);  // get_DefaultBackgroundColor
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  KUNDE_WV2_SLOT(1);  // CreateWebResourceResponse
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  KUNDE_WV2_SLOT(3);  // add_NewBrowserVersionAvailable
  KUNDE_WV2_SLOT(4);  // remove_NewBrowserVersionAvailable
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};

#undef KUNDE_WV2_SLOT

// The runtime's library, loaded (it stays loaded for the program's life: the
// environment's objects live in it). Without a usable runtime, why says why.
struct LoadedRuntime {
  using Create = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  std::string why;
  std::string version;
  Create create = nullptr;
  bool fixed = false;

  // Starts creating the environment, keeping the control's data in
  // userDataFolder (which must exist). handler is invoked later on this
  // thread's message loop, or never when this returns an error.
  HRESULT start(const std::wstring& userDataFolder,
                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;
};
LoadedRuntime LoadRuntime();

// "0x80070002" for the log.
std::string hresultText(HRESULT hr);

}  // namespace ui::webview2
