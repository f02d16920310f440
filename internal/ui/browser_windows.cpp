// Opens the default browser on Windows: rundll32 url.dll,FileProtocolHandler
// with the URL, its window hidden. The URL is quoted as one argument of the
// command line the way the C runtime splits it.
#include "ui/ui.h"
#include "base/text_windows.h"

#include <windows.h>

#include <string>

namespace ui {
namespace {


// One argument in double quotes, with backslashes before quotes doubled.
std::wstring quoteArg(const std::wstring& a) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      out.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

void OpenBrowser(const std::string& url) {
  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring exe = std::wstring(sysdir) + L"\\rundll32.exe";
  std::wstring cmd = quoteArg(exe) + L" url.dll,FileProtocolHandler " + quoteArg(base::Widen(url));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace ui
