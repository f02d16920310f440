/* A stand-in for the WebView2 runtime's library, placed in a test folder that
 * WEBVIEW2_BROWSER_EXECUTABLE_FOLDER points at. It has the runtime's creation
 * entry point and a version the program accepts, checks what the program
 * hands over, and answers later, from the program's message loop, through the
 * program's completion handlers, the way the real runtime answers.
 * KUNDE_FAKE_WEBVIEW2 in the environment picks the answer:
 *   (unset)  the environment could not be made (access denied)
 *   silent   no answer at all, like a runtime that hangs
 *   ok       an environment, then a controller with its web view and
 *            settings, none of which draws anything: they write each call
 *            that matters to the standard error ("fake_webview2: navigate …")
 * A check that fails is answered with E_INVALIDARG and a line on the
 * standard error. Slot numbers are those of the control's interface
 * definitions, counted after IUnknown's three. */
#include <windows.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

/* ---- a COM object as the program sees it: a pointer to its vtable ---- */
typedef struct Obj Obj;
struct Obj {
  void **vtbl;
  const IID *iid;
};
typedef HRESULT(STDMETHODCALLTYPE *InvokeFn)(Obj *, HRESULT, Obj *);
typedef HRESULT(STDMETHODCALLTYPE *QIFn)(Obj *, REFIID, void **);
typedef ULONG(STDMETHODCALLTYPE *RefFn)(Obj *);

#define QI(o, iid, out) ((QIFn)(o)->vtbl[0])((o), (iid), (out))
#define ADDREF(o) ((RefFn)(o)->vtbl[1])(o)
#define RELEASE(o) ((RefFn)(o)->vtbl[2])(o)
#define INVOKE(o, hr, arg) ((InvokeFn)(o)->vtbl[3])((o), (hr), (arg))

static const IID kUnknownIID = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kOtherIID = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}};
static const IID kEnvHandlerIID = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
static const IID kCtlHandlerIID = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
static const IID kEnvIID = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
static const IID kCtlIID = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
static const IID kCtl2IID = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
static const IID kViewIID = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
static const IID kSettingsIID = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};

/* What the runtime reports in the default mode: access denied. */
#define REPORTED_FAILURE ((HRESULT)0x80070005L)

static void say(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "fake_webview2: ", 15, &written, NULL);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)n, &written, NULL);
}

static HRESULT fail(const char *what) {
  say("%s", what);
  return E_INVALIDARG;
}

/* ---- the objects of the working mode: static, never freed ---- */
static HRESULT STDMETHODCALLTYPE notImpl(void) { return E_NOTIMPL; }
static HRESULT STDMETHODCALLTYPE objQI(Obj *o, REFIID riid, void **out) {
  /* The controller is also its second version, which adds the background colour. */
  if (IsEqualIID(riid, &kUnknownIID) || IsEqualIID(riid, o->iid) || (o->iid == &kCtlIID && IsEqualIID(riid, &kCtl2IID))) {
    *out = o;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE objRef(Obj *o) {
  (void)o;
  return 2;
}

static void *envVtbl[3 + 5], *ctlVtbl[3 + 25], *viewVtbl[3 + 58], *settingsVtbl[3 + 18];
static Obj env = {envVtbl, &kEnvIID}, ctl = {ctlVtbl, &kCtlIID}, view = {viewVtbl, &kViewIID},
           settings = {settingsVtbl, &kSettingsIID};

static HRESULT STDMETHODCALLTYPE putStatusBar(Obj *o, BOOL b) { (void)o; say("statusbar %d", b); return S_OK; }
static HRESULT STDMETHODCALLTYPE putDevTools(Obj *o, BOOL b) { (void)o; say("devtools %d", b); return S_OK; }
static HRESULT STDMETHODCALLTYPE putContextMenus(Obj *o, BOOL b) { (void)o; say("contextmenus %d", b); return S_OK; }
static HRESULT STDMETHODCALLTYPE putZoom(Obj *o, BOOL b) { (void)o; say("zoom %d", b); return S_OK; }

static HRESULT STDMETHODCALLTYPE getSettings(Obj *o, Obj **out) {
  (void)o;
  *out = &settings;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE navigate(Obj *o, LPCWSTR url) {
  (void)o;
  char u[512];
  if (!url || !WideCharToMultiByte(CP_UTF8, 0, url, -1, u, sizeof u, NULL, NULL)) return E_INVALIDARG;
  say("navigate %s", u);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE putBounds(Obj *o, RECT r) {
  (void)o;
  say("bounds %ldx%ld+%ld+%ld", r.right - r.left, r.bottom - r.top, r.left, r.top);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE moveFocus(Obj *o, int reason) {
  (void)o;
  say("focus %d", reason);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE positionChanged(Obj *o) {
  (void)o;
  return S_OK;
}
typedef struct {
  BYTE A, R, G, B;
} Color;
static HRESULT STDMETHODCALLTYPE putBackground(Obj *o, Color c) {
  (void)o;
  say("background %02x%02x%02x%02x", c.A, c.R, c.G, c.B);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE closeCtl(Obj *o) {
  (void)o;
  say("close");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE getView(Obj *o, Obj **out) {
  (void)o;
  *out = &view;
  return S_OK;
}

static void fill(void **vtbl, int n) {
  vtbl[0] = (void *)objQI;
  vtbl[1] = (void *)objRef;
  vtbl[2] = (void *)objRef;
  for (int i = 3; i < n; ++i) vtbl[i] = (void *)notImpl;
}

/* ---- answers, later, from the program's message loop ---- */
static Obj *pendingEnv, *pendingCtl;
static HRESULT pendingResult;

static HRESULT checkHandler(Obj *h, const IID *iid) {
  void *p = NULL;
  if (QI(h, &kUnknownIID, &p) != S_OK || p != h) return fail("handler: no IUnknown");
  RELEASE(h);
  if (QI(h, iid, &p) != S_OK || p != h) return fail("handler: not the completion handler");
  RELEASE(h);
  p = h;
  if (QI(h, &kOtherIID, &p) != E_NOINTERFACE || p != NULL) return fail("handler: answers any IID");
  return S_OK;
}

static void CALLBACK answerEnv(HWND w, UINT msg, UINT_PTR id, DWORD time) {
  (void)w, (void)msg, (void)time;
  KillTimer(NULL, id);
  Obj *h = pendingEnv;
  pendingEnv = NULL;
  if (!h) return;
  INVOKE(h, pendingResult, SUCCEEDED(pendingResult) ? &env : NULL);
  RELEASE(h);
}

static void CALLBACK answerCtl(HWND w, UINT msg, UINT_PTR id, DWORD time) {
  (void)w, (void)msg, (void)time;
  KillTimer(NULL, id);
  Obj *h = pendingCtl;
  pendingCtl = NULL;
  if (!h) return;
  say("controller");
  INVOKE(h, S_OK, &ctl);
  RELEASE(h);
}

static HRESULT STDMETHODCALLTYPE createController(Obj *o, HWND parent, Obj *handler) {
  (void)o;
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) return fail("controller: parent is not a window");
  HRESULT hr = checkHandler(handler, &kCtlHandlerIID);
  if (hr != S_OK) return hr;
  ADDREF(handler);
  pendingCtl = handler;
  return SetTimer(NULL, 0, 50, answerCtl) ? S_OK : fail("no timer");
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown *options, Obj *handler) {
  (void)checkRunningInstance;
  if (!handler) return E_POINTER;
  char mode[16] = "";
  GetEnvironmentVariableA("KUNDE_FAKE_WEBVIEW2", mode, sizeof mode);

  HRESULT hr = S_OK;
  DWORD a = userDataFolder ? GetFileAttributesW(userDataFolder) : INVALID_FILE_ATTRIBUTES;
  if (runtimeType != 1) hr = fail("runtime type is not the given folder's");
  else if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) hr = fail("user-data folder missing");
  else if (wcschr(userDataFolder, L'/')) hr = fail("user-data folder spelled with '/'");
  else if (options) hr = fail("unexpected environment options");
  else hr = checkHandler(handler, &kEnvHandlerIID);

  if (hr == S_OK && strcmp(mode, "silent") == 0) {
    ADDREF(handler); /* kept, never answered */
    return S_OK;
  }
  if (hr == S_OK && strcmp(mode, "ok") == 0) {
    fill(envVtbl, 3 + 5);
    envVtbl[3 + 0] = (void *)createController;
    fill(ctlVtbl, 3 + 25);
    ctlVtbl[3 + 3] = (void *)putBounds;
    ctlVtbl[3 + 9] = (void *)moveFocus;
    ctlVtbl[3 + 20] = (void *)positionChanged;
    ctlVtbl[3 + 21] = (void *)closeCtl;
    ctlVtbl[3 + 22] = (void *)getView;
    ctlVtbl[3 + 24] = (void *)putBackground;
    fill(viewVtbl, 3 + 58);
    viewVtbl[3 + 0] = (void *)getSettings;
    viewVtbl[3 + 2] = (void *)navigate;
    fill(settingsVtbl, 3 + 18);
    settingsVtbl[3 + 7] = (void *)putStatusBar;
    settingsVtbl[3 + 9] = (void *)putDevTools;
    settingsVtbl[3 + 11] = (void *)putContextMenus;
    settingsVtbl[3 + 15] = (void *)putZoom;
  }
  pendingResult = hr != S_OK ? hr : strcmp(mode, "ok") == 0 ? S_OK : REPORTED_FAILURE;
  ADDREF(handler);
  pendingEnv = handler;
  return SetTimer(NULL, 0, 50, answerEnv) ? S_OK : fail("no timer");
}
