// The workshop's control session: frames in both directions, the status
// push, pings and the chat.
#include "kunde/agent.h"

#include "base/deadline.h"
#include "base/fairness.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <future>
#include <tuple>

namespace kunde {

asio::awaitable<base::Error> session::send(uint8_t type, std::span<const uint8_t> payload,
                                           Clock::duration limit) {
  co_return co_await sendFrame(wire::EncodeFrame(type, payload), limit);
}

asio::awaitable<base::Error> session::sendFrame(std::vector<uint8_t> f, Clock::duration limit) {
  auto guard = co_await wmu.Lock();
  // Most frames fit the socket's buffer: write at once, wait only for the rest.
  std::error_code ec;
  size_t done = conn.write_some(asio::buffer(f), ec);
  if (!ec && done == f.size()) co_return base::Error();
  if (ec && ec != asio::error::would_block) co_return base::Error::From(ec);
  wdeadline.Arm(limit);
  std::tie(ec, std::ignore) = co_await asio::async_write(
      conn, asio::buffer(f) + done,
      asio::bind_cancellation_slot(wdeadline.Slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  wdeadline.Disarm();
  if (ec && wdeadline.Fired()) co_return base::Error("i/o timeout");
  co_return base::Error::From(ec);
}

namespace {

// Reads the frames of a control connection through one buffer, so that a
// stream of small frames costs one system call for many of them. A frame is a
// view into the buffer, valid until the next call.
class FrameReader {
 public:
  explicit FrameReader(mesh::Conn& c) : conn_(c), deadline_(c.get_executor()), buf_(64 * 1024) {}

  // The next frame's type and payload, or the error that ends the session.
  // limit bounds the wait for a frame that is not yet buffered whole.
  asio::awaitable<base::Result<std::span<const uint8_t>>> next(Clock::duration limit) {
    start_ += std::exchange(last_, 0);
    if (auto err = co_await fill(4, limit)) co_return err;
    auto n = wire::DecodeFrameLength(std::span<const uint8_t, 4>(buf_.data() + start_, 4));
    if (n.err) co_return n.err;
    if (auto err = co_await fill(4 + size_t{n.value}, limit)) co_return err;
    last_ = 4 + size_t{n.value};
    co_return std::span<const uint8_t>(buf_.data() + start_ + 4, n.value);
  }

 private:
  asio::awaitable<base::Error> fill(size_t need, Clock::duration limit) {
    if (end_ - start_ >= need) co_return base::Error();
    if (buf_.size() - start_ < need) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() < need) buf_.resize(need);  // at most a whole frame: the length is checked first
    }
    // Try what has already arrived before waiting for more.
    std::error_code now;
    end_ += conn_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), now);
    if (now && now != asio::error::would_block) co_return base::Error(now.message());
    if (end_ - start_ >= need) {
      co_await budget_.Spend();  // a busy workshop must not starve the other tasks
      co_return base::Error();
    }
    budget_.Reset();
    deadline_.Arm(limit);
    while (end_ - start_ < need) {
      auto [ec, n] = co_await conn_.async_read_some(
          asio::buffer(buf_.data() + end_, buf_.size() - end_),
          asio::bind_cancellation_slot(deadline_.Slot(), asio::experimental::as_tuple(asio::use_awaitable)));
      if (ec) {
        deadline_.Disarm();
        co_return base::Error(deadline_.Fired() ? std::string("i/o timeout") : ec.message());
      }
      end_ += n;
    }
    deadline_.Disarm();
    co_return base::Error();
  }

  mesh::Conn& conn_;
  base::OpDeadline deadline_;
  base::Budget budget_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0, last_ = 0;
};

}  // namespace

std::shared_ptr<session> Agent::currentSession() {
  std::lock_guard lk(mu);
  return sess;
}

asio::awaitable<void> Agent::runSession(base::ContextPtr, mesh::Conn conn) {
  auto s = std::make_shared<session>(std::move(conn));
  std::error_code nb;
  s->conn.non_blocking(true, nb);  // reads and writes are tried at once, then awaited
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

  FrameReader frames(s->conn);
  for (;;) {
    auto f = co_await frames.next(timing.frameRead);
    if (f.err) break;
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
