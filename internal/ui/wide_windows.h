// UTF-8 to the UTF-16 that the Windows API takes, for the Windows files of ui.
//
// Thread rules: no state.
#pragma once

#include <windows.h>

#include <string>

namespace ui::detail {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace ui::detail
