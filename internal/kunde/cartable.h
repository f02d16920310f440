// The agent's table of the car side: the UDP sockets into the car network
// (the main one on port 13400 and one per workshop-side source port), and
// the cars that answered, by address.
//
// Thread rules: a carSock is read and closed on the car thread and sent from
// on the io thread under its sendMu; the table entries (car, mappedSock) are
// the agent's, under its mu.
#pragma once

#include "doip/doip.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kunde {

// A car-side UDP socket: read and closed on the car thread, sent from on the
// io thread under sendMu.
struct carSock {
  explicit carSock(asio::any_io_executor ex) : s(std::move(ex)) {}
  asio::ip::udp::socket s;
  std::mutex sendMu;
  bool closed = false;  // under sendMu: no send any more, the close is on its way
};

struct car {
  asio::ip::address_v4 ip;
  doip::Vehicle v;
  std::chrono::system_clock::time_point seen;
};

struct mappedSock {
  std::shared_ptr<carSock> c;
  std::shared_ptr<std::atomic<int64_t>> last = std::make_shared<std::atomic<int64_t>>(0);
  uint64_t used = 0;  // order of last use among all entries (under mu), for closing the oldest
};

}  // namespace kunde
