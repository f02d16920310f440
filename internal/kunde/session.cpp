// The workshop's control session: frames in both directions, the status
// push, pings and the chat.
#include "kunde/agent.h"

#include "base/deadline.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

namespace kunde {

asio::awaitable<base::Error> session::send(uint8_t type, std::span<const uint8_t> payload,
                                           Clock::duration limit) {
  auto guard = co_await wmu.Lock();
  auto r = co_await base::WithTimeout(wire::WriteFrame(conn, type, payload), limit);
  if (!r) co_return base::Error("i/o timeout");
  co_return *r;
}

std::shared_ptr<session> Agent::currentSession() {
  std::lock_guard lk(mu);
  return sess;
}

asio::awaitable<void> Agent::runSession(base::ContextPtr, mesh::Conn conn) {
  auto s = std::make_shared<session>(std::move(conn));
  std::shared_ptr<session> prev;
  {
    std::lock_guard lk(mu);
    prev = std::exchange(sess, s);
    fehler.clear();
  }
  std::error_code ec;
  if (prev) prev->conn.close(ec);  // its loop fails on the pending read and leaves sess alone

  logf("Techniker von Quazeno® hat sich verbunden");
  co_await sendStatus();

  for (;;) {
    auto f = co_await base::WithTimeout(wire::ReadFrame(s->conn), timing.frameRead);
    if (!f || f->err) break;
    const wire::Frame& fr = f->value;
    auto payload = fr.payload();
    if (fr.type() == wire::kChat) {
      std::string text = wire::ChatText(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      if (!text.empty()) {
        std::lock_guard lk(mu);
        chat = wire::ChatAnhaengen(std::move(chat), wire::NeueChatMsg("werkstatt", std::move(text)));
      }
    } else if (fr.type() == wire::kPing) {
      co_await s->send(wire::kPong, payload, timing.frameWrite);
    } else if (fr.type() == wire::kUDPToCar) {
      auto u = wire::ParseUDPToCar(payload);
      if (!u.err) co_await udpToCar(u.value);
    }
  }

  s->conn.close(ec);
  {
    std::lock_guard lk(mu);
    if (sess == s) sess.reset();
  }
  logf("Techniker hat die Sitzung beendet");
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
    tick->expires_at(tick->expiry() + timing.statusEvery);
    co_await sendStatus();
  }
}

asio::awaitable<base::Error> Agent::sendChatOnLoop(std::string text) {
  auto s = currentSession();
  if (!s) co_return ErrNichtVerbunden();
  auto err = co_await s->send(wire::kChat, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              timing.frameWrite);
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
  auto fut = asio::co_spawn(io, sendChatOnLoop(std::move(clean)), asio::use_future);
  // The write has its own 10-second limit; the margin covers a stopped loop.
  if (fut.wait_for(timing.frameWrite + 5s) != std::future_status::ready) return ErrNichtVerbunden();
  try {
    return fut.get();
  } catch (const std::exception&) {
    return ErrNichtVerbunden();
  }
}

}  // namespace kunde
