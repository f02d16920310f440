// kunde-schluessel: builds a copy of the customer program with a built-in
// access key, by the same rules as the workshop page, for a service that
// makes copies on its server. The key comes on the standard input, so that
// it shows in no process list; on a terminal it is asked for and not shown:
//
//   kunde-schluessel [-f] [-o AUSGABE.exe] EINGABE.exe [AUFTRAGSCODE] < schluessel.txt
//
// Without -o the copy is Quazeno-Remote[-AUFTRAGSCODE].exe in the current
// folder. An existing output file is replaced only with -f, or when it is
// the input itself. Exit code 0 when the copy was written (or for -h), 1
// when refused, 2 for a bad command line.
#include "access_key_prefix.h"
#include "keytrailer/place.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = "Aufruf: kunde-schluessel [-f] [-o AUSGABE.exe] EINGABE.exe [AUFTRAGSCODE] < SCHLUESSELDATEI\n";

constexpr char kHelp[] =
    "Erstellt eine Kopie des Kundenprogramms mit eingebautem Zugangsschlüssel.\n"
    "Der Schlüssel ist die erste Zeile der Standardeingabe; an einem Terminal wird\n"
    "er abgefragt und nicht angezeigt.\n"
    "\n"
    "  -o AUSGABE.exe  Name der Kopie (sonst Quazeno-Remote[-AUFTRAGSCODE].exe)\n"
    "  -f              eine vorhandene Ausgabedatei ersetzen\n"
    "  -h              diese Hilfe\n";

// The customer program is some tens of megabytes; a file far larger is
// refused before it is read.
constexpr std::uintmax_t kMaxInput = 256u << 20;
// Enough of the front of the file for its headers.
constexpr std::size_t kHead = 64 * 1024;

int fail(const std::string& why) {
  std::cerr << "Fehler: " << why << "\n";
  return 1;
}

std::string quoted(const std::string& s) { return "„" + s + "“"; }

// The terminal as it was before the key was asked for; given back also when
// the question is cut short by Ctrl+C.
termios gTerminal{};

void restoreTerminal(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The key is the first line of the standard input, without its line break.
// On a terminal it is asked for, and the terminal does not show it.
std::string readKey() {
  const bool tty = ::isatty(STDIN_FILENO);
  bool quiet = false;
  if (tty) {
    // Quiet before the question, so that nothing typed after it shows.
    if (::tcgetattr(STDIN_FILENO, &gTerminal) == 0) {
      termios t = gTerminal;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, restoreTerminal);
      quiet = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    std::cerr << "Zugangsschlüssel (wird nicht angezeigt): " << std::flush;
  }
  std::string key;
  std::getline(std::cin, key);
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
  if (tty) std::cerr << "\n";
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return key;
}

// Up to n bytes from the front of f.
std::string readHead(std::ifstream& f, std::size_t n) {
  std::string head(n, '\0');
  f.read(head.data(), std::streamsize(n));
  head.resize(std::size_t(f.gcount()));
  return head;
}

// The rest of f behind what was read so far, appended to out.
bool readRest(std::ifstream& f, std::uintmax_t size, std::string& out) {
  if (f.eof()) return out.size() == size;
  const std::size_t have = out.size();
  out.resize(std::size_t(size));
  f.read(out.data() + have, std::streamsize(size - have));
  return std::uintmax_t(f.gcount()) == size - have;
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

struct Args {
  std::string out;
  bool replace = false;
  std::vector<std::string> rest;
};

// false for a bad command line.
bool parseArgs(const std::vector<std::string>& argv, Args& a) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s == "-f" && a.rest.empty()) {
      a.replace = true;
    } else if (s == "-o" && a.rest.empty() && i + 1 < argv.size() && a.out.empty()) {
      a.out = argv[++i];
    } else if (s.starts_with("-")) {
      return false;
    } else {
      a.rest.push_back(s);
    }
  }
  return !a.rest.empty() && a.rest.size() <= 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argList(argv + 1, argv + argc);
  if (!argList.empty() && (argList[0] == "-h" || argList[0] == "--help")) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  Args args;
  if (!parseArgs(argList, args)) {
    std::cerr << kUsage << "Hilfe: kunde-schluessel -h\n";
    return 2;
  }
  const fs::path in = args.rest[0];
  std::string code, why;
  if (!keytrailer::NormaliseCode(args.rest.size() > 1 ? args.rest[1] : "", code, why)) return fail(why);
  const std::string out = args.out.empty() ? keytrailer::CopyName(code) : args.out;
  std::error_code ec;
  const bool inPlace = fs::equivalent(in, out, ec);
  if (!args.replace && !inPlace && fs::exists(fs::symlink_status(out, ec))) {
    return fail(quoted(out) + " gibt es schon. Zum Ersetzen bitte -f angeben.");
  }

  // The input's size and headers first: a wrong file is refused before it
  // is read, and before the key is asked for.
  const std::string unreadable = quoted(in.string()) + " lässt sich nicht lesen.";
  std::ifstream f(in, std::ios::binary);
  const std::uintmax_t size = fs::is_regular_file(in, ec) ? fs::file_size(in, ec) : 0;
  if (!f || ec || !fs::is_regular_file(in, ec)) return fail(unreadable);
  if (size > kMaxInput) {
    return fail(quoted(in.filename().string()) + " ist viel größer als das Kundenprogramm (" +
                std::to_string(size >> 20) + " MB). Bitte kunde.exe oder eine schon erstellte Kopie auswählen.");
  }
  std::string program = readHead(f, kHead);
  if (why = keytrailer::CheckHeaders(program, in.filename().string()); !why.empty()) return fail(why);

  const std::string key(keytrailer::TrimKey(readKey()));
  if (why = keytrailer::CheckKey(key, keytrailer::kAccessKeyPrefix); !why.empty()) return fail(why);

  if (!readRest(f, size, program)) return fail(unreadable);
  const auto copy = keytrailer::Place(program, key, in.filename().string());
  if (!copy.fehler.empty()) return fail(copy.fehler);
  const bool replaced = fs::exists(fs::symlink_status(out, ec));
  if (!writeFile(out, copy.bytes)) return fail(quoted(out) + " lässt sich nicht schreiben.");
  std::cout << "Fertig: " << out << (replaced ? " ersetzt. " : " gespeichert. ")
            << keytrailer::SignatureNote(copy.isSigned) << "\n";
  return 0;
}
