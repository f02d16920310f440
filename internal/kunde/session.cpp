// The workshop's control session: frames in both directions, the status
// push, pings and the chat.
#include "kunde/agent.h"

#include "base/deadline.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <future>
#include <tuple>

namespace kunde {

asio::awaitable<base::Error> session::send(uint8_t type, std::span<const uint8_t> payload,
                                           Clock::duration limit) {
  const auto f = wire::EncodeFrame(type, payload);
  co_return co_await sendFrame(f, limit);
}

asio::awaitable<base::Error> session::sendFrame(std::span<const uint8_t> f, Clock::duration limit) {
  auto guard = co_await wmu.Lock();
  co_return co_await writeLocked(f, limit);
}

asio::awaitable<base::Error> session::writeLocked(std::span<const uint8_t> f, Clock::duration limit) {
  // Most frames fit the socket's buffer: write at once, from whichever
  // thread holds the lock; wait only for the rest, on conn's own thread,
  // where its waits and its deadline live.
  std::error_code ec;
  size_t done = conn.write_some(asio::buffer(f.data(), f.size()), ec);
  if (ec && ec != asio::error::would_block) {
    auto err = base::Error::From(ec);
    breaks(err);
    co_return err;
  }
  if (done == f.size()) co_return base::Error();
  co_return co_await asio::co_spawn(conn.get_executor(), writeRest(f.subspan(done), done > 0, limit),
                                    asio::use_awaitable);
}

asio::awaitable<base::Error> session::writeRest(std::span<const uint8_t> rest, bool some, Clock::duration limit) {
  wdeadline.Arm(limit);
  std::error_code ec;
  size_t more = 0;
  std::tie(ec, more) = co_await asio::async_write(
      conn, asio::buffer(rest.data(), rest.size()),
      asio::bind_cancellation_slot(wdeadline.Slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  wdeadline.Disarm();
  if (!ec) co_return base::Error();
  const bool fired = wdeadline.Fired();
  auto err = fired ? base::Error("i/o timeout") : base::Error::From(ec);
  // A write that only waited too long leaves the link as it was; one that
  // failed, or left a frame cut off, has ended it.
  if (!fired) {
    breaks(err);
  } else if (some || more > 0) {
    breaks(base::Error(fmt::format("{} s lang nichts angenommen",
                                   std::chrono::ceil<std::chrono::seconds>(limit).count())));
  }
  if (some || more > 0) stop();
  co_return err;
}

void session::breaks(const base::Error& why) {
  std::lock_guard lk(brokenMu);
  if (brokenWhy.empty()) brokenWhy = why.message().empty() ? "Schreibfehler" : why.message();
}

std::string session::broken() {
  std::lock_guard lk(brokenMu);
  return brokenWhy;
}

std::shared_ptr<session> Agent::currentSession() {
  std::lock_guard lk(mu);
  return sess;
}

namespace {

// The workshop closed its end in order: the stream ended between frames
// (FrameReader gives the end of the stream as the read's error).
bool closedInOrder(const base::Error& err) {
  static const std::string eof = base::Text(asio::error::make_error_code(asio::error::eof));
  return err.message() == eof;
}

}  // namespace

asio::awaitable<void> Agent::runSession(base::ContextPtr, mesh::Conn conn) {
  auto s = std::make_shared<session>(std::move(conn));
  std::error_code nb;
  s->conn.non_blocking(true, nb);  // reads and writes are tried at once, then awaited
  std::shared_ptr<session> prev;
  {
    std::lock_guard lk(mu);
    prev = std::exchange(sess, s);
    fehler.clear();
    ende.clear();
  }
  std::optional<Activity> working(std::in_place, *this);
  if (prev) prev->stop();  // its loop ends on the pending read and leaves sess alone

  logf("Techniker von Quazeno® hat sich verbunden");
  co_await sendStatus();

  wire::FrameReader frames(s->conn);
  base::Error why;
  for (;;) {
    auto f = co_await frames.Next(timing.frameRead);
    if (f.err) {
      why = f.err;
      break;
    }
    const uint8_t type = f.value[0];
    auto payload = f.value.subspan(1);
    if (type == wire::kChat) {
      std::string text = wire::ChatText(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      if (!text.empty()) {
        std::lock_guard lk(mu);
        chat = wire::ChatAnhaengen(std::move(chat), wire::NeueChatMsg("werkstatt", std::move(text)));
      }
    } else if (type == wire::kPing) {
      co_await s->send(wire::kPong, payload, timing.frameWrite);
    } else if (type == wire::kUDPToCar) {
      // The 'u' frames that are already here go to the car together; their
      // payloads stay valid since taking buffered frames reads nothing.
      std::array<wire::UDPToCar, platform::kReceiveBatch> batch;
      size_t n = 0;
      if (auto u = wire::ParseUDPToCar(payload); !u.err) batch[n++] = u.value;
      while (n < batch.size()) {
        auto next = frames.NextBuffered(wire::kUDPToCar);
        if (!next) break;
        if (auto u = wire::ParseUDPToCar(next->subspan(1)); !u.err) batch[n++] = u.value;
      }
      co_await udpToCar(std::span<const wire::UDPToCar>(batch.data(), n));
    }
  }

  s->stop();
  // Who ended it: the customer (whose end has its own line already), the
  // workshop in order, or nobody (the link was lost). A replaced session was
  // ended by the workshop's new one and leaves the state to it.
  enum { byKunde, byWorkshop, lost } how = byWorkshop;
  {
    std::lock_guard lk(mu);
    const bool current = sess == s;
    if (current) sess.reset();
    if (kundeEnde) {
      how = byKunde;
    } else if (current) {
      // A write that broke the link is the first cause: what the read saw
      // after it (the end of the stream, or a reset that our own cut
      // brought about) follows from it.
      if (auto broke = s->broken(); !broke.empty()) why = base::Error(broke);
      how = closedInOrder(why) ? byWorkshop : lost;
      ende = how == lost ? kEndeVerloren : kEndeWerkstatt;
    }
  }
  working.reset();  // before the line, which tells that the session is over
  if (how == byWorkshop) {
    logf("Techniker hat die Sitzung beendet");
  } else if (how == lost) {
    const bool silent = why.message() == "i/o timeout";
    logf("Verbindung zum Techniker unterbrochen (" +
         (silent ? fmt::format("{} s ohne Nachricht", std::chrono::ceil<std::chrono::seconds>(timing.frameRead).count())
                 : why.message()) +
         ")");
  }
}

asio::awaitable<void> Agent::sendStatus() {
  auto s = currentSession();
  if (!s) co_return;
  auto st = Status();
  st.Log.reset();
  st.Chat.clear();
  std::string js = StatusJSON(st);
  co_await s->send(wire::kStatus, std::span(reinterpret_cast<const uint8_t*>(js.data()), js.size()),
                   timing.frameWrite);
}

asio::awaitable<void> Agent::statusLoop(base::ContextPtr ctx) {
  // Shared: the cancel callback may run after this frame is gone.
  auto tick = std::make_shared<asio::steady_timer>(io, timing.statusEvery);
  auto stop = ctx->OnDone(io.get_executor(), [tick] { tick->cancel(); });
  for (;;) {
    std::error_code ec;
    co_await tick->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx->Done()) co_return;
    co_await sendStatus();
    // Counted from the push that went out: a write that was held up must
    // not be followed by a burst of the pushes it delayed.
    tick->expires_after(timing.statusEvery);
  }
}

asio::awaitable<base::Error> Agent::sendChatOnLoop(std::string text, Clock::time_point deadline,
                                                   std::shared_ptr<std::atomic<int>> fate) {
  auto s = currentSession();
  if (!s) co_return ErrNichtVerbunden();
  // One limit for the wait for the write lock and the write itself.
  auto guard = co_await s->wmu.LockUntil(deadline);
  auto left = deadline - Clock::now();
  int pending = chatPending;
  if (!guard || left <= Clock::duration::zero() || !fate->compare_exchange_strong(pending, chatWriting))
    co_return ErrNichtVerbunden();
  auto err = co_await s->writeLocked(
      wire::EncodeFrame(wire::kChat, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())), left);
  if (err) co_return ErrNichtVerbunden();
  std::lock_guard lk(mu);
  chat = wire::ChatAnhaengen(std::move(chat), wire::NeueChatMsg("kunde", std::move(text)));
  co_return base::Error();
}

base::Error Agent::SendChat(const std::string& text) {
  std::string clean = wire::ChatText(text);
  if (clean.empty()) return base::Error("Bitte eine Nachricht eingeben.");
  {
    std::lock_guard lk(mu);
    if (!sess || !running) return ErrNichtVerbunden();
  }
  const auto deadline = Clock::now() + timing.frameWrite;
  auto fate = std::make_shared<std::atomic<int>>(chatPending);
  auto fut = asio::co_spawn(io, sendChatOnLoop(std::move(clean), deadline, fate), asio::use_future);
  // The agent's thread answers by the deadline; the margin covers a busy or
  // stopped loop. A message given up here is never written afterwards.
  if (fut.wait_until(deadline + 1s) != std::future_status::ready) {
    int pending = chatPending;
    if (fate->compare_exchange_strong(pending, chatAbandoned)) return ErrNichtVerbunden();
    // Its write has begun; it ends by the deadline unless the loop stopped.
    if (fut.wait_for(timing.frameWrite + 5s) != std::future_status::ready) return ErrNichtVerbunden();
  }
  try {
    return fut.get();
  } catch (const std::exception&) {
    return ErrNichtVerbunden();
  }
}

}  // namespace kunde
