/*
 * Chooses the WebView2 runtime library from facts the caller gathered. A set override folder alone
 * decides; otherwise every installed record with a readable non-zero version and an existing
 * library is compared. Versions are parsed into four numbers, so they compare numerically. Without
 * a usable runtime, dll stays empty and why holds one German sentence.
 */
#include "ui/webview2_runtime.h"

#include <charconv>

namespace ui::webview2 {
namespace {

// Trailing separators are stripped first, so "D:\X\" and "D:\X" give the same path.
std::string join(const std::string& folder, std::string_view rel) {
  std::string p = folder;
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  p += '\\';
  p += rel;
  return p;
}

std::string quoted(const std::string& s) { return "„" + s + "“"; }

bool isZero(const Version& v) { return v == Version{}; }

}  // namespace

std::optional<Version> ParseVersion(std::string_view s) {
  Version v{};
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // A leading digit is required because from_chars would otherwise see "+" or "-" before failing
    // or parsing unexpectedly.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    // An error here includes a number too large for 32 bits, such as "99999999999".
    if (ec != std::errc()) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
  }
  // Anything after the fourth number, such as a trailing space or fifth part, rejects the whole
  // string.
  if (!s.empty()) return std::nullopt;
  return v;
}

Runtime ChooseRuntime(const RuntimeFacts& f, std::string_view minVersion) {
  const Version min = ParseVersion(minVersion).value_or(Version{});
  const std::string minText(minVersion);
  Runtime r;

  if (!f.overrideFolder.empty()) {
    const std::string dll = join(f.overrideFolder, kClientDLL);
    const std::string where = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER " + quoted(f.overrideFolder);
    if (!f.fileExists(dll)) {
      r.why = where + " enthält keine WebView2-Laufzeit";
      return r;
    }
    const std::string ver = f.fileVersion ? f.fileVersion(dll) : std::string();
    auto v = ParseVersion(ver);
    if (!v) {
      r.why = where + ": Version der WebView2-Laufzeit nicht lesbar";
      return r;
    }
    // std::array compares element by element, so 98.x is below 110.0.0.0.
    if (*v < min) {
      r.why = where + ": WebView2-Laufzeit " + ver + " zu alt (mindestens " + minText + ")";
      return r;
    }
    return Runtime{dll, ver, true, {}};
  }

  // The best usable record, and the best one that is only too old (for the log).
  const Installed* best = nullptr;
  Version bestV{};
  const Installed* old = nullptr;
  Version oldV{};
  bool missingDLL = false;
  for (const Installed& in : f.installed) {
    auto v = ParseVersion(in.version);
    // "0.0.0.0" marks a removed runtime; the record stays behind.
    if (!v || isZero(*v) || in.folder.empty()) continue;
    if (!f.fileExists(join(in.folder, kClientDLL))) {
      missingDLL = true;
      continue;
    }
    if (*v < min) {
      // The newest too-old runtime is kept only for the message below.
      if (!old || oldV < *v) old = &in, oldV = *v;
      continue;
    }
    // A strict comparison keeps the first record read when versions tie.
    if (!best || bestV < *v) best = &in, bestV = *v;
  }
  if (best) return Runtime{join(best->folder, kClientDLL), best->version, false, {}};
  // The message reports a too-old runtime first, then a record without files, then none at all.
  if (old) {
    r.why = "WebView2-Laufzeit " + old->version + " (" + old->where + ") zu alt (mindestens " + minText + ")";
  } else if (missingDLL) {
    r.why = "WebView2-Laufzeit eingetragen, aber ihre Dateien fehlen";
  } else {
    r.why = "keine WebView2-Laufzeit installiert";
  }
  return r;
}

}  // namespace ui::webview2
