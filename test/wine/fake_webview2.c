/* A stand-in for the WebView2 runtime's library, placed in a test folder that
 * WEBVIEW2_BROWSER_EXECUTABLE_FOLDER points at. It has the runtime's creation
 * entry point and a version the program accepts, checks what the program
 * hands over, and then reports the environment's creation as failed through
 * the program's completion handler, later, from the program's message loop,
 * the way the real runtime answers. A check that fails is reported with
 * E_INVALIDARG and a line on the standard error instead. With
 * KUNDE_FAKE_WEBVIEW2=silent in the environment it never answers, like a
 * runtime that hangs. */
#include <windows.h>

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

typedef struct Handler Handler;
typedef struct {
  HRESULT(STDMETHODCALLTYPE *QueryInterface)(Handler *, REFIID, void **);
  ULONG(STDMETHODCALLTYPE *AddRef)(Handler *);
  ULONG(STDMETHODCALLTYPE *Release)(Handler *);
  HRESULT(STDMETHODCALLTYPE *Invoke)(Handler *, HRESULT, void *);
} HandlerVtbl;
struct Handler {
  const HandlerVtbl *v;
};

/* ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler */
static const IID kHandlerIID = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
static const IID kUnknownIID = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kOtherIID = {0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}};

/* What the runtime reports when every check passed: access denied. */
#define REPORTED_FAILURE ((HRESULT)0x80070005L)

static Handler *pending;
static HRESULT pendingResult;

static HRESULT fail(const char *what) {
  fprintf(stderr, "fake_webview2: %s\n", what);
  fflush(stderr);
  return E_INVALIDARG;
}

static HRESULT checkHandler(Handler *h) {
  void *p = NULL;
  if (h->v->QueryInterface(h, &kUnknownIID, &p) != S_OK || p != h) return fail("handler: no IUnknown");
  h->v->Release(h);
  if (h->v->QueryInterface(h, &kHandlerIID, &p) != S_OK || p != h) return fail("handler: not the completion handler");
  h->v->Release(h);
  p = h;
  if (h->v->QueryInterface(h, &kOtherIID, &p) != E_NOINTERFACE || p != NULL) return fail("handler: answers any IID");
  /* The caller holds one reference; ours comes on top. */
  if (h->v->AddRef(h) < 2) return fail("handler: reference count");
  return S_OK;
}

static void CALLBACK answer(HWND w, UINT msg, UINT_PTR id, DWORD time) {
  (void)w;
  (void)msg;
  (void)time;
  KillTimer(NULL, id);
  Handler *h = pending;
  pending = NULL;
  if (!h) return;
  h->v->Invoke(h, pendingResult, NULL);
  h->v->Release(h);
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown *options, Handler *handler) {
  (void)checkRunningInstance;
  if (!handler) return E_POINTER;
  HRESULT hr = S_OK;
  DWORD a = userDataFolder ? GetFileAttributesW(userDataFolder) : INVALID_FILE_ATTRIBUTES;
  if (runtimeType != 1) hr = fail("runtime type is not the given folder's");
  else if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) hr = fail("user-data folder missing");
  else if (wcschr(userDataFolder, L'/')) hr = fail("user-data folder spelled with '/'");
  else if (options) hr = fail("unexpected environment options");
  else hr = checkHandler(handler);
  char mode[16] = "";
  GetEnvironmentVariableA("KUNDE_FAKE_WEBVIEW2", mode, sizeof mode);
  if (hr == S_OK && strcmp(mode, "silent") == 0) return S_OK; /* keeps its reference, never answers */
  if (hr != S_OK) {
    handler->v->AddRef(handler);
    pendingResult = hr;
  } else {
    pendingResult = REPORTED_FAILURE;
  }
  pending = handler;
  if (!SetTimer(NULL, 0, 50, answer)) return fail("no timer");
  return S_OK;
}
