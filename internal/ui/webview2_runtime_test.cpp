// The choice of the WebView2 runtime over fake registry records and files.
#include "ui/webview2_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ui::webview2 {
namespace {

// Sample runtime folders; kFixed is used as an override and kOld is below the minimum version.
const std::string kMachine = R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\131.0.2903.146)";
const std::string kUser = R"(C:\Users\Jürgen\AppData\Local\Microsoft\EdgeWebView\Application\132.0.2957.115)";
const std::string kFixed = R"(D:\Laufzeit\Microsoft.WebView2.FixedVersionRuntime.128.0.2739.79.x64)";
const std::string kOld = R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\98.0.1108.62)";

// Builds the library path by plain concatenation, independent of the code's own joining, so a
// wrong separator there would fail the comparison.
std::string dllIn(const std::string& folder) { return folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

// One row of the table: facts to hand to ChooseRuntime and the expected result.
struct Case {
  const char* name;
  std::string overrideFolder;
  std::vector<Installed> installed;
  // Paths listed here are the only ones fileExists reports as present.
  std::set<std::string> files;                       // libraries that exist
  // Paths missing from this map have no version resource, so fileVersion returns empty for them.
  std::map<std::string, std::string> fileVersions;  // version resources
  // Expected: the chosen library (empty: none) and, without one, a part of why.
  std::string dll;
  std::string version;
  bool fixed = false;
  std::string whyHas;
};

// The per-user record is newer than the per-machine one, so it wins whenever both libraries exist.
const Installed machine{"pro Rechner (32 Bit)", "131.0.2903.146", kMachine};
const Installed user{"pro Benutzer", "132.0.2957.115", kUser};

std::vector<Case> cases() {
  return {
      {"PerMachineOnly", "", {machine}, {dllIn(kMachine)}, {}, dllIn(kMachine), "131.0.2903.146", false, ""},
      {"PerUserOnly", "", {user}, {dllIn(kUser)}, {}, dllIn(kUser), "132.0.2957.115", false, ""},
      {"BothTakesNewer", "", {machine, user}, {dllIn(kMachine), dllIn(kUser)}, {}, dllIn(kUser), "132.0.2957.115",
       false, ""},
      {"TieTakesFirstRead",
       "",
       {machine, {"pro Benutzer", "131.0.2903.146", kUser}},
       {dllIn(kMachine), dllIn(kUser)},
       {},
       dllIn(kMachine),
       "131.0.2903.146",
       false,
       ""},
      // A per-machine record left at 0.0.0.0 after removal next to a working per-user runtime.
      {"RemovedRecordSkipped",
       "",
       {{"pro Rechner", "0.0.0.0", kMachine}, user},
       {dllIn(kMachine), dllIn(kUser)},
       {},
       dllIn(kUser),
       "132.0.2957.115",
       false,
       ""},
      {"NewerRecordWithoutFilesSkipped", "", {machine, user}, {dllIn(kMachine)}, {}, dllIn(kMachine),
       "131.0.2903.146", false, ""},
      {"Missing", "", {}, {}, {}, "", "", false, "keine WebView2-Laufzeit installiert"},
      {"RecordsWithoutVersion",
       "",
       {{"pro Rechner", "", kMachine}, {"pro Benutzer", "abc", kUser}},
       {dllIn(kMachine), dllIn(kUser)},
       {},
       "",
       "",
       false,
       "keine WebView2-Laufzeit installiert"},
      {"FilesGone", "", {machine}, {}, {}, "", "", false, "ihre Dateien fehlen"},
      {"TooOld",
       "",
       {{"pro Rechner", "98.0.1108.62", kOld}},
       {dllIn(kOld)},
       {},
       "",
       "",
       false,
       "98.0.1108.62 (pro Rechner) zu alt (mindestens 110.0.0.0)"},
      {"OldAndNewTakesNew",
       "",
       {{"pro Rechner", "98.0.1108.62", kOld}, user},
       {dllIn(kOld), dllIn(kUser)},
       {},
       dllIn(kUser),
       "132.0.2957.115",
       false,
       ""},
      {"Override",
       kFixed,
       {machine},
       {dllIn(kMachine), dllIn(kFixed)},
       {{dllIn(kFixed), "128.0.2739.79"}},
       dllIn(kFixed),
       "128.0.2739.79",
       true,
       ""},
      {"OverrideTrailingBackslash",
       kFixed + "\\",
       {},
       {dllIn(kFixed)},
       {{dllIn(kFixed), "128.0.2739.79"}},
       dllIn(kFixed),
       "128.0.2739.79",
       true,
       ""},
      // A set override that does not hold a runtime is an error, even with a good installed one.
      {"OverrideEmptyFolder", R"(C:\leer)", {machine}, {dllIn(kMachine)}, {}, "", "", false,
       "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER „C:\\leer“ enthält keine WebView2-Laufzeit"},
      {"OverrideTooOld",
       kOld,
       {machine},
       {dllIn(kMachine), dllIn(kOld)},
       {{dllIn(kOld), "98.0.1108.62"}},
       "",
       "",
       false,
       "98.0.1108.62 zu alt"},
      {"OverrideWithoutVersion", kFixed, {}, {dllIn(kFixed)}, {}, "", "", false,
       "Version der WebView2-Laufzeit nicht lesbar"},
  };
}

// Every case goes through ChooseRuntime with the default minimum of 110.0.0.0.
TEST(ChooseRuntime, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RuntimeFacts f;
    f.overrideFolder = c.overrideFolder;
    f.installed = c.installed;
    // The lambdas capture c by reference, which stays valid because they are used only inside this
    // iteration.
    f.fileExists = [&](const std::string& p) { return c.files.count(p) > 0; };
    // A missing entry gives an empty string, as a library without a version resource would.
    f.fileVersion = [&](const std::string& p) {
      auto it = c.fileVersions.find(p);
      return it == c.fileVersions.end() ? std::string() : it->second;
    };
    Runtime r = ChooseRuntime(f);
    EXPECT_EQ(r.dll, c.dll);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.fixed, c.fixed);
    // With no expected library, why must contain the given part. With one, why must be empty.
    if (c.dll.empty()) EXPECT_NE(r.why.find(c.whyHas), std::string::npos) << r.why;
    else EXPECT_EQ(r.why, "");
  }
}

TEST(ParseVersion, AcceptsFourNumbersOnly) {
  EXPECT_EQ(ParseVersion("131.0.2903.146"), (Version{131, 0, 2903, 146}));
  EXPECT_EQ(ParseVersion("0.0.0.0"), (Version{}));
  // Each string fails for its own reason: no digits, too few or too many parts, an empty part,
  // trailing text, a sign, a letter, or a number beyond 32 bits.
  for (const char* bad : {"", "131", "131.0.2903", "131.0.2903.146.1", "131..2903.146", "131.0.2903.146 ",
                          "+131.0.2903.146", "131.0.2903.x", "99999999999.0.0.0", "1.2.3.-4"}) {
    EXPECT_EQ(ParseVersion(bad), std::nullopt) << bad;
  }
}

// Compared as text, "99" would sort after "110" and a runtime that no longer updates would pass
// the minimum.
TEST(ParseVersion, ComparesNumericallyNotAsText) {
  // As text "99.…" sorts after "110.…"; the minimum must not let it through.
  EXPECT_LT(*ParseVersion("99.0.1150.38"), *ParseVersion(kMinRuntimeVersion));
  // Fields compare as numbers too, so 999 stays below 2903 although it sorts after it as text.
  EXPECT_LT(*ParseVersion("131.0.999.0"), *ParseVersion("131.0.2903.0"));
}

}  // namespace
}  // namespace ui::webview2
