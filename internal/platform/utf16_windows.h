// UTF-8 (inside the program) to and from UTF-16 (at the Windows API).
//
// Thread rules: no state.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>

namespace platform::detail {

// Invalid UTF-8 gives an empty text, so a mangled path opens nothing.
inline std::wstring widen(const std::string& s) {
  if (s.empty() || s.size() > 0x7FFFFFFF) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const wchar_t* w, size_t len) {
  if (!w || len == 0 || len > 0x7FFFFFFF) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, int(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(len), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string narrow(const std::wstring& w) { return narrow(w.data(), w.size()); }

}  // namespace platform::detail
