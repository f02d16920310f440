// Which WebView2 runtime the Windows window uses. Windows records the
// Evergreen runtime in EdgeUpdate's client-state keys (per machine, also in the
// 32-bit view, and per user), each with the version ("pv") and the runtime's
// version folder ("EBWebView"); the standard WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
// points at a fixed runtime folder instead. The choice among these is plain
// logic over facts that the caller gathers, so it is tested without Windows.
//
// Thread rules: no state; the fact callbacks are called on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui::webview2 {

// Runtimes below this version are not used: the last runtimes for Windows 7
// and 8 are 109, so a runtime older than 110 on Windows 10/11 has stopped
// updating, and old runtimes have been reported to fail when created through
// the runtime's own (undocumented) entry point as we do.
inline constexpr std::string_view kMinRuntimeVersion = "110.0.0.0";

// The runtime's library, relative to a runtime version folder (x64 program).
inline constexpr std::string_view kClientDLL = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

using Version = std::array<std::uint32_t, 4>;

// "a.b.c.d" with four decimal numbers; nullopt for anything else.
std::optional<Version> ParseVersion(std::string_view s);

// One client-state record as Windows keeps it.
struct Installed {
  std::string where;    // for the log: "pro Rechner", "pro Rechner (32 Bit)", "pro Benutzer"
  std::string version;  // "pv"
  std::string folder;   // "EBWebView": the runtime's version folder
};

struct RuntimeFacts {
  std::string overrideFolder;       // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER; empty when unset
  std::vector<Installed> installed;  // in the order read; the first wins a tie
  std::function<bool(const std::string& path)> fileExists;
  // The version in a library's version resource; empty when it has none.
  std::function<std::string(const std::string& path)> fileVersion;
};

struct Runtime {
  std::string dll;      // full path of EmbeddedBrowserWebView.dll; empty: no usable runtime
  std::string version;  // the chosen runtime's version
  bool fixed = false;   // from the override folder (a fixed runtime), not the installed one
  std::string why;      // without a runtime: why not, one sentence for the log
};

// The override folder when set (only it: a set but unusable override is an
// error, not a reason to take another runtime); otherwise the installed
// runtime of the highest version whose library exists.
Runtime ChooseRuntime(const RuntimeFacts& f, std::string_view minVersion = kMinRuntimeVersion);

}  // namespace ui::webview2
