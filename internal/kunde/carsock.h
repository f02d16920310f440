// The waits of a car-side UDP socket, one file per system: the receive of
// readCar, and the wait of a send that found the socket full.
//
// Linux waits for readiness and then takes what is queued in one system
// call, into the agent's one receive buffer, so that an idle socket holds no
// buffer. Windows must not wait for the readiness of a UDP socket: Asio
// serves that wait (and every write-readiness wait) on its select thread,
// which, once started, wakes every millisecond for the rest of the process,
// idle or not. There a receive goes through the completion port into the
// socket's own buffer, and a send waits as an overlapped send.
//
// Thread rules: a carReceiver belongs to one receive task and runs on its
// socket's executor; sendWhenFull runs on the socket's executor.
#pragma once

#include "kunde/agent.h"
#include "platform/net.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace kunde {

class carReceiver {
 public:
  // batch: room for kReceiveBatch datagrams, shared by the receive tasks of
  // one thread; what lands there is used before the task awaits anything
  // else.
  explicit carReceiver(uint8_t* batch) : batch_(batch) {}

  struct Taken {
    std::size_t n = 0;    // datagrams taken, in their order; 0: the socket failed or was closed
    bool waited = false;  // the task waited for them (and so gave the thread to others)
  };
  // Waits until s has a datagram and takes it with those queued behind it,
  // up to got.size() (at most kReceiveBatch).
  asio::awaitable<Taken> Receive(asio::ip::udp::socket& s, std::span<platform::Received> got);
  // The bytes of datagram i of the last Receive, valid until the next one.
  std::span<const uint8_t> Datagram(std::size_t i, const platform::Received& r) const {
    const uint8_t* p = i == 0 && ownFirst_ ? own_.get() : batch_ + i * platform::kDatagramRoom;
    return {p, r.size};
  }

 private:
  uint8_t* batch_;
  std::unique_ptr<uint8_t[]> own_;  // Windows: the room of the receive through the completion port
  bool ownFirst_ = false;           // the last Receive's first datagram is in own_
  bool drained_ = false;            // the last Receive emptied the socket's queue
};

// After a send from c found the socket full: waits until the socket takes d.
// Gives the wait's error, and whether d went out during the wait (Windows
// sends it as an overlapped send; on Linux the caller sends it again).
asio::awaitable<std::pair<std::error_code, bool>> sendWhenFull(std::shared_ptr<carSock> c, platform::Outgoing d);

}  // namespace kunde
