/*
 * Implements the UTF-8/UTF-16 conversions and Windows' error texts with the Win32 conversion and
 * message calls; Text sends system-category codes through SystemErrorText and falls back to the
 * code's own message when Windows gives no text.
 */
#include "base/text_windows.h"

#include "base/error.h"

#include <asio/error.hpp>

#include <climits>

namespace base {

std::wstring Widen(std::string_view s) {
  // The Win32 calls take the length as an int, so longer inputs are refused; an empty input
  // returns empty at once, since a zero length would make the call fail.
  if (s.empty() || s.size() > INT_MAX) return {};
  // The first call, with no buffer, only counts the UTF-16 units needed; MB_ERR_INVALID_CHARS
  // makes invalid UTF-8 fail here, which gives the empty result.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(size_t(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n) != n) return {};
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty() || w.size() > INT_MAX) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string SystemErrorText(DWORD code, HMODULE module) {
  wchar_t* msg = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, Windows allocates the text itself and stores its pointer
  // in msg, hence the cast of &msg and the LocalFree below; language 0 lets Windows choose the
  // language.
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(msg, n)) : std::string();
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asio's system errors are Windows' codes; its own text for them is the ANSI one.
std::string Text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    std::string text = SystemErrorText(DWORD(ec.value()));
    if (!text.empty()) return text;
  }
  return ec.message();
}

}  // namespace base
