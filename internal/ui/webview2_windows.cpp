// Creates the WebView2 environment from the runtime Windows has installed:
// the facts come from the registry, the environment variable and the files;
// which runtime to use is decided by ChooseRuntime.
#include "ui/webview2.h"
#include "ui/webview2_runtime.h"
#include "base/text_windows.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace ui::webview2 {
namespace {

using base::Narrow;
using base::Widen;

// The stable channel's client of EdgeUpdate.
constexpr wchar_t kClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A REG_SZ value; empty when the key or value is missing or of another type.
std::wstring regString(HKEY root, REGSAM view, const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(root, kClientState, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
  std::wstring out;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ && bytes > 0) {
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) == ERROR_SUCCESS) {
      buf.resize(wcsnlen(buf.c_str(), buf.size()));
      out = std::move(buf);
    }
  }
  RegCloseKey(key);
  return out;
}

// The runtime's version folder is named after its version; "pv" holds the
// same and stands in when the folder name is not a version.
Installed record(const char* where, HKEY root, REGSAM view) {
  Installed in{where, {}, Narrow(regString(root, view, L"EBWebView"))};
  size_t cut = in.folder.find_last_of("\\/");
  std::string last = cut == std::string::npos ? in.folder : in.folder.substr(cut + 1);
  in.version = ParseVersion(last) ? last : Narrow(regString(root, view, L"pv"));
  return in;
}

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(name, w.data(), n);
  w.resize(n);
  return Narrow(w);
}

bool fileExists(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string fileVersion(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD ignored = 0;
  DWORD n = GetFileVersionInfoSizeW(w.c_str(), &ignored);
  if (n == 0) return {};
  std::vector<BYTE> buf(n);
  if (!GetFileVersionInfoW(w.c_str(), 0, n, buf.data())) return {};
  VS_FIXEDFILEINFO* fi = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void**>(&fi), &len) || !fi || len < sizeof *fi) return {};
  char s[64];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", unsigned{HIWORD(fi->dwFileVersionMS)},
                unsigned{LOWORD(fi->dwFileVersionMS)}, unsigned{HIWORD(fi->dwFileVersionLS)},
                unsigned{LOWORD(fi->dwFileVersionLS)});
  return s;
}

RuntimeFacts gatherFacts() {
  RuntimeFacts f;
  f.overrideFolder = envVar(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
  // EdgeUpdate is a 32-bit program: its per-machine key sits in the 32-bit
  // view on 64-bit Windows; the 64-bit view is read too, in case.
  f.installed = {record("pro Rechner", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY),
                 record("pro Rechner (64 Bit)", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY),
                 record("pro Benutzer", HKEY_CURRENT_USER, 0)};
  f.fileExists = fileExists;
  f.fileVersion = fileVersion;
  return f;
}

}  // namespace

std::string hresultText(HRESULT hr) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08lX", static_cast<unsigned long>(hr));
  return s;
}

LoadedRuntime LoadRuntime() {
  LoadedRuntime out;
  Runtime rt = ChooseRuntime(gatherFacts());
  if (rt.dll.empty()) {
    out.why = rt.why;
    return out;
  }
  out.version = rt.version;
  out.fixed = rt.fixed;
  HMODULE lib = LoadLibraryExW(Widen(rt.dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    out.why = "WebView2-Laufzeit " + rt.version + " nicht ladbar (" + hresultText(hr) + ")";
    return out;
  }
  out.create = reinterpret_cast<LoadedRuntime::Create>(
      reinterpret_cast<void*>(GetProcAddress(lib, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!out.create) {
    FreeLibrary(lib);
    out.why = "WebView2-Laufzeit " + rt.version + " ohne bekannten Einstieg";
  }
  return out;
}

// The runtime's own entry: (check for a running instance, runtime type: 0 the
// installed one, 1 a given folder; user-data folder; environment options,
// none; completion handler).
HRESULT LoadedRuntime::start(const std::wstring& userDataFolder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  if (!create) return E_UNEXPECTED;
  return create(true, fixed ? 1 : 0, userDataFolder.c_str(), nullptr, handler);
}

}  // namespace ui::webview2
