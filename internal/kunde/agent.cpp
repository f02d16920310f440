#include "kunde/agent.h"

#include "platform/folders.h"
#include "wire/text.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace kunde {

bool inLinkLocalNet(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 169 && b[1] == 254;
}

const base::Error& ErrNichtVerbunden() {
  static const base::Error err(std::string("Ihr Techniker ist gerade nicht verbunden. Bitte rufen Sie uns an: ") +
                               KUNDE_SUPPORT_PHONE + ".");
  return err;
}

namespace {

bool printableRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  return true;
}

}  // namespace

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const wire::Rune rune = wire::DecodeRune(s, i);
    const int32_t r = int32_t(rune.cp);
    const size_t n = rune.len == 0 ? 1 : rune.len;
    if (rune.len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  return out + "\"";
}

nlohmann::ordered_json toJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["code"] = s.Code;
  j["netz"] = s.Netz;
  j["netzText"] = s.NetzText;
  j["adapter"] = s.Adapter;
  j["adapterIP"] = s.AdapterIP;
  if (s.Cars) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : *s.Cars)
      arr.push_back({{"ip", c.IP}, {"vin", c.VIN}, {"logical", c.Logical}, {"eid", c.EID}, {"lastSeen", c.LastSeen}});
    j["cars"] = std::move(arr);
  } else {
    j["cars"] = nullptr;
  }
  j["werkstatt"] = s.Werkstatt;
  j["tcp"] = s.TCP;
  j["bytesUp"] = s.BytesUp;
  j["bytesDown"] = s.BytesDown;
  j["fehler"] = s.Fehler;
  if (s.Log) j["log"] = *s.Log;
  else j["log"] = nullptr;
  j["chatOK"] = s.ChatOK;
  if (!s.Chat.empty()) j["chat"] = s.Chat;
  j["ende"] = s.Ende;
  j["hinweis"] = s.Hinweis;
  return j;
}

std::string StatusJSON(const Status& s) {
  return toJSON(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Agent::Agent(Config c) : cfg(std::move(c)) {}

std::shared_ptr<Agent> Agent::New(Config cfg) {
  std::shared_ptr<Agent> a(new Agent(std::move(cfg)));
  if (a->cfg.StateDir.empty()) return a;
  platform::MkdirAll(a->cfg.StateDir);  // a failure shows as a missing log file only
  a->logFile = platform::CreateOwnerOnly(a->cfg.StateDir + "/protokoll.txt", a->cfg.LogWeiter);
  if (a->cfg.LogWeiter) a->logf("Neuer Versuch");
  return a;
}

Agent::~Agent() {
  // The run's hold on io, still there when the run ended while its context
  // lives (a failed bring-up in the headless run): Windows' io_context
  // waits at its shutdown until no work is left, so it goes first.
  runReg.reset();
  if (ioThread.joinable()) {
    // Sessions and tunnels do not watch the run's context; stop them here.
    io.stop();
    if (ioThread.get_id() == std::this_thread::get_id()) ioThread.detach();
    else ioThread.join();
  }
  carIo.stop();
  if (carThread.joinable()) {
    if (carThread.get_id() == std::this_thread::get_id()) carThread.detach();
    else carThread.join();
  }
  if (tunnelPool) tunnelPool->Stop();
  // Open tunnels and sessions end here, their sockets closed. The tasks hold
  // sockets of other contexts than their own: a tunnel on a pool thread the
  // workshop's socket of io (where it cannot move), one on io the car's
  // socket of a pool thread, the car side sessions (io's) and io's tasks car
  // sockets (carIo's). All of them drop their tasks while every context
  // exists; only then is the pool destroyed.
  if (tunnelPool) tunnelPool->Shutdown();
  carIo.shutdown();
  io.shutdown();
  tunnelPool.reset();
  // Its notes go to the log: gone before the log file.
  awake.reset();
  if (logFile) std::fclose(logFile);
}

namespace {

// protokoll.txt stays below this size: a line that would cross it starts the
// file over, behind a line that says so. The ring in memory is not affected.
constexpr long long kLogFileMax = 4LL << 20;

void appendLogFile(std::FILE* f, const std::string& line) {
  const std::string withLF = line + "\n";
  platform::FileLock lock(f);
  long long pos = platform::FilePosition(f);
  if (pos >= 0 && pos + static_cast<long long>(withLF.size()) > kLogFileMax) {
    std::fflush(f);
    bool emptied = platform::EmptyFile(f);
    // Without emptying, the file just grows: writing from its start would
    // leave old lines behind the new ones.
    if (emptied) {
      std::rewind(f);
      const std::string note = line.substr(0, line.find("  ")) +
                               "  Protokoll neu begonnen: die Datei hatte 4 MB erreicht.\n";
      std::fwrite(note.data(), 1, note.size(), f);
    }
  }
  std::fwrite(withLF.data(), 1, withLF.size(), f);
}

}  // namespace

void Agent::logf(const std::string& msg) {
  std::string line = platform::LocalClock(std::chrono::system_clock::now()) + "  " + msg;
  {
    std::lock_guard lk(mu);
    logLines.push_back(line);
    if (logLines.size() > 200) logLines.erase(logLines.begin(), logLines.end() - 200);
  }
  if (logFile) appendLogFile(logFile, line);
  if (cfg.Logf) cfg.Logf(line);
}

void Agent::setFehler(const std::string& text) {
  std::lock_guard lk(mu);
  fehler = text;
}

kunde::Status Agent::Status() {
  std::lock_guard lk(mu);
  kunde::Status s;
  s.TCP = tcpOpen.load();
  s.BytesUp = bytesUp.load();
  s.BytesDown = bytesDown.load();
  s.Code = cfg.Code;
  s.Netz = netz;
  s.NetzText = netzText;
  s.Adapter = ifName;
  s.Fehler = fehler;
  s.Werkstatt = sess != nullptr;
  if (ifIP) s.AdapterIP = ifIP->to_string();
  if (!cars.empty()) {
    std::vector<CarInfo> list;
    list.reserve(cars.size());
    for (const auto& [ip, c] : cars)
      list.push_back({ip.to_string(), c.v.VIN, fmt::format("0x{:04X}", c.v.LogicalAddr), c.v.EID,
                      platform::LocalClock(c.seen)});
    std::sort(list.begin(), list.end(), [](const CarInfo& a, const CarInfo& b) { return a.IP < b.IP; });
    s.Cars = std::move(list);
  }
  if (!logLines.empty()) {
    size_t from = logLines.size() > 60 ? logLines.size() - 60 : 0;
    s.Log = std::vector<std::string>(logLines.begin() + static_cast<std::ptrdiff_t>(from), logLines.end());
  }
  s.ChatOK = true;
  s.Chat = chat;
  s.Ende = ende;
  s.Hinweis = hinweis;
  return s;
}

void Agent::KundeBeendet() {
  {
    std::lock_guard lk(mu);
    if (std::exchange(kundeEnde, true)) return;
  }
  logf("Kunde hat die Verbindung beendet");
}

void Agent::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logf("Interner Fehler: " + base::Text(x));
    }
  });
}

void Agent::noteAwake(const std::string& line) {
  {
    std::lock_guard lk(mu);
    hinweis =
        "Der Laptop kann während der Diagnose in den Ruhezustand gehen. Bitte lassen Sie ihn aufgeklappt, "
        "am Netzteil und bewegen Sie ab und zu die Maus, bis die Diagnose fertig ist.";
  }
  logf(line);
}

void Agent::activityBegins() {
  std::lock_guard lk(awakeMu);
  if (++active == 1 && !activityOver && awake) awake->KeepAwake(true);
}

void Agent::activityEnds() {
  std::lock_guard lk(awakeMu);
  if (--active == 0 && !activityOver && awake) awake->KeepAwake(false);
}

void Agent::endActivity() {
  std::lock_guard lk(awakeMu);
  if (activityOver) return;
  activityOver = true;
  if (active > 0 && awake) awake->KeepAwake(false);
}

base::Error Agent::Run(base::ContextPtr ctx) {
  logf(fmt::format("Quazeno® Remote startet, Auftrag {}", cfg.Code));
  {
    std::lock_guard lk(awakeMu);
    awake = cfg.Awake ? cfg.Awake : platform::NewSleepBlocker([this](const std::string& line) { noteAwake(line); });
  }

  // The io thread serves the agent's tasks until the run's context has ended
  // and the last task (a session or tunnel may outlive the intake) is done.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
  runReg = ctx->OnDone(io.get_executor(), [work] { work->reset(); });
  {
    std::lock_guard lk(mu);
    running = true;
  }
  ioThread = std::thread([this] {
    io.run();
    std::lock_guard lk(mu);
    running = false;
  });
  startCarThread();

  spawn(adapterLoop(ctx));
  spawn(discoveryLoop(ctx));
  spawn(statusLoop(ctx));
  spawn(reapLoop(ctx));

  auto done = asio::co_spawn(io, [this, ctx]() -> asio::awaitable<base::Error> {
    base::Error err = co_await runNet(ctx);
    co_await endTunnels();
    mesh::Node* n;
    {
      std::lock_guard lk(mu);
      n = node.get();
    }
    if (!n) co_return err;
    if (!n->LocalClient()) {
      auto logoutCtx = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), timing.logout);
      co_await n->Logout(logoutCtx);
    }
    n->Close();
    co_return err;
  }, asio::use_future);

  base::Error result;
  try {
    result = done.get();
  } catch (const std::exception& x) {
    result = base::Error("Interner Fehler: " + base::Text(x));
  }
  endActivity();
  return result;
}

}  // namespace kunde
