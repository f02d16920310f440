// Joining the mesh, listening on the control port, and sorting each incoming
// connection by its greeting line.
#include "kunde/agent.h"

#include "base/deadline.h"
#include "kunde/vehicle.h"
#include "platform/folders.h"
#include "platform/net.h"
#include "wire/text.h"

#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kunde {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  // Windows' texts end with a full stop; Go's do not.
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void closeConn(mesh::Conn& c) {
  std::error_code ec;
  c.shutdown(asio::socket_base::shutdown_both, ec);
  c.close(ec);
}

}  // namespace

// Accept errors that pass by themselves: the process or the system is out of
// descriptors, buffers or memory for a moment, or a client gave up before its
// connection was taken. Both nodes report errors as text, so the texts are
// looked for: the system's own (in its language) and the English ones that Go
// gives the tsnet node on every system.
bool temporaryAcceptError(const base::Error& err) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "too many open files",                           // EMFILE, ENFILE
        "too many open sockets",                         // WSAEMFILE
        "no buffer space available",                     // ENOBUFS
        "lacked sufficient buffer space",                // WSAENOBUFS
        "cannot allocate memory",                        // ENOMEM
        "software caused connection abort",              // ECONNABORTED
        "connection was aborted by the software",        // WSAECONNABORTED
    };
    for (auto ec : {make_error_code(asio::error::no_descriptors), make_error_code(asio::error::no_buffer_space),
                    make_error_code(asio::error::no_memory), make_error_code(asio::error::connection_aborted),
                    std::make_error_code(std::errc::too_many_files_open_in_system)})
      t.push_back(lower(base::Text(ec)));
    return t;
  }();
  std::string m = lower(err.message());
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return m.find(t) != std::string::npos; });
}

asio::awaitable<base::Error> Agent::runNet(base::ContextPtr ctx) {
  auto joined = co_await joinMesh(ctx);
  if (joined.err) co_return joined.err;
  mesh::Node* n = joined.value;

  auto ln = n->Listen(kCtrlPort);
  if (ln.err) {
    setFehler("Interner Fehler: " + ln.err.message());
    logf("Interner Fehler: " + ln.err.message());  // what support reads after a retry
    co_return ln.err;
  }
  std::shared_ptr<mesh::Listener> listener = std::move(ln.value);
  auto closer = ctx->OnDone(io.get_executor(), [listener] { listener->Close(); });

  if (auto err = n->LocalClient()) co_return err;
  co_return co_await acceptConns(ctx, *listener);
}

// Makes the node (kept in `node`) and brings it up within the bring-up
// limit; the customer sees each step, and a failure as the net's error.
asio::awaitable<base::Result<mesh::Node*>> Agent::joinMesh(base::ContextPtr ctx) {
  std::string dir = cfg.StateDir.empty() ? "netz" : cfg.StateDir + "/netz";
  platform::MkdirAll(dir);  // the node reports it if it cannot use the folder

  auto ex = io.get_executor();
  auto created = mesh::New(ex, mesh::Settings{.dir = dir,
                                              .hostname = "qzkunde-" + cfg.Code,
                                              .authKey = cfg.AuthKey,
                                              .controlURL = cfg.ControlURL,
                                              .ephemeral = true});
  auto netFailed = [this](const base::Error& err) {
    // The customer gets plain words; the node's own (English) reason is for
    // the log, which the page shows under „Technische Details“.
    setFehler("Keine Verbindung zu Quazeno®. Internet prüfen.");
    logf("Netz: " + err.message());
    return err;
  };
  if (created.err) co_return netFailed(created.err);
  mesh::Node* n = created.value.get();
  {
    std::lock_guard lk(mu);
    node = std::move(created.value);
    netzText = "Verbinde mit Quazeno® …";
  }

  base::Error upErr;
  {
    auto upCtx = base::Context::WithTimeout(ctx, ex, timing.bringUp);
    upErr = co_await n->Up(upCtx);
    upCtx->Cancel();  // releases the limit at once
  }
  if (upErr) co_return netFailed(upErr);
  {
    std::lock_guard lk(mu);
    netz = true;
    netzText = "Verbunden mit Quazeno®";
  }
  logf(fmt::format("Mit Quazeno® verbunden ({})", n->IPv4()));
  co_return n;
}

// Takes the connections of the control port, each to a task of its own,
// until the run ends. A temporary accept error does not end the intake: it is
// logged once per run of failures, and the next accept waits a little longer
// each time.
asio::awaitable<base::Error> Agent::acceptConns(base::ContextPtr ctx, mesh::Listener& listener) {
  Clock::duration backoff{};
  for (;;) {
    auto a = co_await listener.Accept();
    if (a.err) {
      if (ctx->Done()) co_return base::Error();
      if (!temporaryAcceptError(a.err)) co_return a.err;
      if (backoff == Clock::duration::zero())
        logf(fmt::format("Neue Verbindung kann gerade nicht angenommen werden ({}) – versuche es weiter",
                         a.err.message()));
      backoff = std::clamp<Clock::duration>(backoff * 2, 5ms, 1s);
      if (!co_await waitFor(ctx, backoff)) co_return base::Error();
      continue;
    }
    backoff = Clock::duration::zero();
    spawn(connTask(ctx, std::move(a.value)));
  }
}

asio::awaitable<void> Agent::connTask(base::ContextPtr ctx, mesh::Accepted a) {
  // A tunnel or session whose workshop vanished, or whose reset was lost on
  // the way, ends by the probes. The tsnet node's connections are local ends
  // of the bridge, which keeps their mesh side alive itself; on them the
  // options take no effect.
  platform::KeepAlive(a.conn, std::chrono::ceil<std::chrono::seconds>(timing.keepIdle),
                      std::chrono::ceil<std::chrono::seconds>(timing.keepInterval));
  if (!cfg.AllowAnyPeer) {
    mesh::Node* n;
    {
      std::lock_guard lk(mu);
      n = node.get();
    }
    auto lookupCtx = base::Context::WithTimeout(ctx, io.get_executor(), timing.peerLookup);
    auto tags = co_await n->WhoIsTags(lookupCtx, a.remote);
    lookupCtx->Cancel();
    bool werkstatt = !tags.err && std::find(tags.value.begin(), tags.value.end(), kWerkstattTag) != tags.value.end();
    if (!werkstatt) {
      closeConn(a.conn);
      noteStranger(ctx, a.remote);
      co_return;
    }
  }
  co_await handleConn(ctx, std::move(a.conn));
}

void Agent::noteStranger(base::ContextPtr ctx, const std::string& remote) {
  const auto now = Clock::now();
  bool show, startCount = false;
  {
    std::lock_guard lk(mu);
    show = strangersUnlogged == 0 &&
           (strangerLogged == Clock::time_point{} || now - strangerLogged >= timing.strangerLogEvery);
    if (show) {
      strangerLogged = now;
    } else {
      ++strangersUnlogged;
      startCount = !std::exchange(strangerCountDue, true);
    }
  }
  if (show) logf(fmt::format("Fremde Verbindung abgelehnt ({})", remote));
  if (startCount) spawn(countStrangers(ctx));
}

// Logs how many strangers were refused without a line of their own, once the
// interval after the last line has passed (or at the run's end).
asio::awaitable<void> Agent::countStrangers(base::ContextPtr ctx) {
  Clock::time_point last;
  {
    std::lock_guard lk(mu);
    last = strangerLogged;
  }
  co_await waitFor(ctx, std::max<Clock::duration>(last + timing.strangerLogEvery - Clock::now(), {}));
  int64_t n;
  {
    std::lock_guard lk(mu);
    n = std::exchange(strangersUnlogged, 0);
    strangerCountDue = false;
    strangerLogged = Clock::now();
  }
  if (n > 0) logf(fmt::format("Fremde Verbindungen abgelehnt: {} weitere", n));
}

asio::awaitable<void> Agent::handleConn(base::ContextPtr ctx, mesh::Conn conn) {
  auto line = co_await base::WithTimeout(wire::ReadLine(conn), timing.greeting);
  if (!line || line->err) {
    closeConn(conn);
    co_return;
  }
  auto words = wire::SplitFields(line->value);
  if (words.size() < 2 || words[0] != "QZR1") {
    closeConn(conn);
    co_return;
  }
  if (words[1] == "TCP") {
    if (words.size() < 3) {
      closeConn(conn);
      co_return;
    }
    co_await handleTCP(ctx, std::move(conn), words[2]);
    co_return;
  }
  if (words[1] == "CTRL") {
    std::error_code ec;
    if (words.size() >= 3 && words[2] == cfg.Code) {
      co_await asio::async_write(conn, asio::buffer("OK\n", 3), asio::redirect_error(asio::use_awaitable, ec));
      co_await runSession(ctx, std::move(conn));
      co_return;
    }
    static constexpr std::string_view kWrongCode = "ERR falscher Auftragscode\n";
    co_await asio::async_write(conn, asio::buffer(kWrongCode), asio::redirect_error(asio::use_awaitable, ec));
  }
  closeConn(conn);
}

}  // namespace kunde
