// One control connection from the workshop, as the agent writes to it: whole
// frames under a write lock with a write limit, and the way the connection
// ends (stop) and why a write broke it (broken). Its reading side is the
// agent's (session.cpp).
//
// Thread rules: send, sendFrame and stop may be called from any thread (the
// io thread and the car thread write); writeLocked only with wmu held. The
// rest of a write that did not go out at once is written on conn's
// executor. broken may be called from any thread.
#pragma once

#include "base/deadline.h"
#include "base/error.h"
#include "kunde/asyncmutex.h"
#include "kunde/config.h"
#include "mesh/node.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace kunde {

// One workshop control connection.
struct session {
  explicit session(mesh::Conn c) : conn(std::move(c)), wdeadline(conn.get_executor()) {}
  mesh::Conn conn;
  AsyncMutex wmu;
  base::OpDeadline wdeadline;  // the write limit of the frame under wmu

  // Writes one frame under wmu with a write limit; the error is the write's.
  asio::awaitable<base::Error> send(uint8_t type, std::span<const uint8_t> payload,
                                    Clock::duration limit);
  // The same for a frame that is already encoded whole, or for several,
  // one after another in one buffer (written in their order, in as few
  // writes as the socket takes); the caller keeps them until the write ends.
  asio::awaitable<base::Error> sendFrame(std::span<const uint8_t> frame, Clock::duration limit);
  // Writes a whole frame; the caller holds wmu and may run on any thread.
  // A frame that went out only in part ends the connection (stop), since
  // nothing after it could be read as frames; the session then ends through
  // its reading side.
  asio::awaitable<base::Error> writeLocked(std::span<const uint8_t> frame, Clock::duration limit);
  // Ends the connection both ways: the reading side sees its end, writes
  // fail. The descriptor stays until the session is destroyed, since the
  // car thread may be writing to it.
  void stop();
  // Why a write broke the link (a reset seen first by a write, a frame cut
  // off by its write limit), or empty. The reading side then sees only the
  // end of the stream, which must not pass for the workshop's end.
  std::string broken();

 private:
  void breaks(const base::Error& why);
  std::mutex brokenMu;
  std::string brokenWhy;  // under brokenMu

  // The rest of a frame that did not go out at once, on conn's executor.
  asio::awaitable<base::Error> writeRest(std::span<const uint8_t> rest, bool some, Clock::duration limit);
};

}  // namespace kunde
