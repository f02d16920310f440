// A car for the vehicle-link tests: a DoIP gateway on the link-local network
// inside its own network namespace. It answers vehicle identification
// requests with announcements (VIN, logical address, EID), can stay silent,
// change its VIN or answer from another port, records what it receives, and
// serves TCP on 13400 and 3496 in one of a few behaviours.
//
// Thread rules: the car runs on a thread of its own; every public method may
// be called from any thread.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace carsim {

enum class TcpMode {
  Echo,    // sends back what it reads; passes the end of stream on
  Answer,  // reads to the end of stream, then sends `answer` and closes
  Hold,    // reads to the end of stream, sends `answer`, stays open
  Silent,  // reads and drops, never sends, never closes
  Sink,    // reads and counts to the end of stream, then closes
  First,   // sends `answer` and its end of stream at once, then reads to the end
};

struct Options {
  std::string vin = "WBAJA9105KB123456";
  uint16_t logical = 0x0010;
  std::array<uint8_t, 6> eid = {0x00, 0x1A, 0x37, 0xBC, 0x4D, 0x5E};
  bool silent = false;         // no answer to identification requests
  bool answerFromOther = false;  // answers from a second socket on a free port
  bool echoUDP = true;         // other datagrams to 13400 come back unchanged
  TcpMode tcp = TcpMode::Echo;
  std::vector<uint16_t> tcpPorts = {13400, 3496};
  std::string answer;          // for Answer and Hold
};

struct Datagram {
  asio::ip::udp::endpoint from;
  asio::ip::address_v4 to;  // 0.0.0.0 for unicast; else the broadcast address
  std::vector<uint8_t> bytes;
};

struct TcpSession {
  uint16_t port = 0;
  std::string received;  // not kept for Echo and Sink
  uint64_t bytes = 0;
  bool sawEnd = false;
};

class Car {
 public:
  // Starts in network namespace ns (empty: the caller's own).
  Car(const std::string& ns, Options o);
  ~Car();
  Car(const Car&) = delete;
  Car& operator=(const Car&) = delete;

  bool ok() const;        // the sockets are bound
  void SetVIN(const std::string& vin);
  void SetSilent(bool silent);
  void SetTcp(TcpMode m, std::string answer = {});

  std::vector<Datagram> Received();   // every datagram to port 13400 so far
  // Broadcasts to port 13400, each with the address it was sent to.
  std::vector<Datagram> Broadcasts();
  std::vector<TcpSession> Sessions(); // finished and running TCP connections
  int Accepted();

  // Sends bytes from a socket bound to from (port 0: any) to the target.
  bool SendUDP(asio::ip::udp::endpoint from, asio::ip::udp::endpoint to, std::vector<uint8_t> bytes);
  // Sends bytes from the car's DoIP socket on 13400.
  bool SendFrom13400(asio::ip::udp::endpoint to, std::vector<uint8_t> bytes);

  // The announcement this car sends for its current VIN.
  std::vector<uint8_t> Announcement();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Polls pred every 10 ms until it holds or limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace carsim

#include <thread>

template <class Pred>
bool carsim::Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
