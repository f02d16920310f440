// Text at the Windows API: the program keeps its texts in UTF-8, Windows
// takes and gives UTF-16 at its W calls. Windows' own error texts are read as
// UTF-16 too and handed on as UTF-8: their ANSI form is in the user's code
// page (CP1252 on a German Windows), which the log, the page and the
// workshop would show as broken characters.
//
// Thread rules: no state; every function may be called from any thread.
#pragma once

#include <winsock2.h>  // before windows.h, for whoever includes Asio too
#include <windows.h>

#include <string>
#include <string_view>

namespace base {

// UTF-8 to UTF-16. Invalid UTF-8 gives an empty text, so that a mangled path
// opens nothing.
std::wstring Widen(std::string_view s);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view w);

// Windows' text for an error code in the user's language, as UTF-8 without
// the line end; module's own message table is asked first where one is given
// (WinHTTP's codes). Empty when Windows has no text for the code.
std::string SystemErrorText(DWORD code, HMODULE module = nullptr);

}  // namespace base
