// kunde-schluessel: builds a copy of the customer program with a built-in
// access key, by the same rules as the workshop page, for a service that
// makes copies on its server. The key comes on the standard input, so that
// it shows in no process list:
//
//   kunde-schluessel [-o AUSGABE.exe] EINGABE.exe [AUFTRAGSCODE] < schluessel.txt
//
// Without -o the copy is Quazeno-Remote[-AUFTRAGSCODE].exe in the current
// folder. Exit code 0 when the copy was written, 1 when refused, 2 for a bad
// command line.
#include "keytrailer/place.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = "Aufruf: kunde-schluessel [-o AUSGABE.exe] EINGABE.exe [AUFTRAGSCODE] < SCHLUESSELDATEI\n";

int fail(const std::string& why) {
  std::cerr << "Fehler: " << why << "\n";
  return 1;
}

// The key is the first line of the standard input, without its line break.
std::string readKey() {
  std::string key;
  std::getline(std::cin, key);
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return key;
}

bool readFile(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const auto size = f.tellg();
  if (size < 0) return false;
  out.resize(std::size_t(size));
  f.seekg(0);
  return bool(f.read(out.data(), size));
}

// Written beside its place first, so a failed write leaves no half copy
// (and an input that is also the output stays whole until the end).
bool writeFile(const fs::path& p, const std::string& bytes) {
  const fs::path tmp = p.string() + ".neu";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  if (args.size() >= 2 && args[0] == "-o") {
    out = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args.size() > 2 || args[0].starts_with("-")) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path in = args[0];
  std::string code, why;
  if (!keytrailer::NormaliseCode(args.size() > 1 ? args[1] : "", code, why)) return fail(why);
  const std::string key = readKey();
  if (why = keytrailer::CheckKey(key); !why.empty()) return fail(why);

  std::string program;
  if (!readFile(in, program)) return fail("„" + in.string() + "“ lässt sich nicht lesen.");
  const auto copy = keytrailer::Place(program, key, in.filename().string());
  if (!copy.fehler.empty()) return fail(copy.fehler);
  if (out.empty()) out = keytrailer::CopyName(code);
  if (!writeFile(out, copy.bytes)) return fail("„" + out + "“ lässt sich nicht schreiben.");
  std::cout << "Fertig: " << out << " gespeichert. " << keytrailer::SignatureNote(copy.isSigned) << "\n";
  return 0;
}
