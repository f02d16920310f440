/*
 * Runs a simulated DoIP gateway on a private io_context driven by its own thread. The constructor
 * starts that thread, which enters the namespace, binds every socket through Impl::bind and
 * reports the result through a promise before running the context. The coroutines udpLoop,
 * broadcastLoop, acceptLoop and serve record into vectors guarded by mutex m, and the public
 * getters return copies taken under that same mutex. Setters change opt under the lock, and each
 * loop snapshots opt per datagram or per connection, so a TCP mode change only affects later
 * connections.
 */
#include "carsim.h"

#include "netns.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace carsim {

using asio::experimental::as_tuple;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Completion token that returns the error code as a tuple element instead of throwing, so every
// loop checks ec itself.
constexpr auto tuple = as_tuple(asio::use_awaitable);

struct Car::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  std::thread thread;
  std::mutex m;
  Options opt;
  std::vector<Datagram> received;
  std::vector<Datagram> broadcasts;
  std::vector<TcpSession> sessions;
  int accepted = 0;
  bool ok = false;

  udp::socket doip{io};
  udp::socket other{io};
  // Sockets on the two broadcast addresses tell which one a datagram was sent to.
  udp::socket toAll{io}, toLinkLocal{io};
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<tcp::socket>> held;  // kept open until the car stops

  // Builds an 8-byte header (version 0x02, its inverse 0xFD, payload type 0x0004, length 33) and a
  // 33-byte payload: 17 VIN + 2 logical + 6 EID + 6 GID + 2 status bytes, for 41 bytes in all.
  std::vector<uint8_t> announcement() {
    std::lock_guard lk(m);
    std::vector<uint8_t> d = {0x02, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 33};
    std::string vin = opt.vin;
    // Pads a short VIN with zero bytes or truncates a long one, so the length field stays correct.
    vin.resize(17, '\0');
    d.insert(d.end(), vin.begin(), vin.end());
    // Logical address goes out big-endian: 0x0010 becomes 0x00, 0x10.
    d.push_back(static_cast<uint8_t>(opt.logical >> 8));
    d.push_back(static_cast<uint8_t>(opt.logical));
    d.insert(d.end(), opt.eid.begin(), opt.eid.end());
    d.insert(d.end(), opt.eid.begin(), opt.eid.end());  // GID: the same as the EID
    d.push_back(0x00);                                  // no further action
    d.push_back(0x00);                                  // VIN/GID synchronised
    return d;
  }

  asio::awaitable<void> udpLoop() {
    std::vector<uint8_t> buf(65535);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await doip.async_receive_from(asio::buffer(buf), from, tuple);
      // These errors mean the socket was closed or the context stopped, so the loop ends; any
      // other error just waits for the next datagram.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      std::vector<uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      bool silent, fromOther, echo;
      {
        std::lock_guard lk(m);
        received.push_back({from, {}, d});
        silent = opt.silent;
        fromOther = opt.answerFromOther;
        echo = opt.echoUDP;
      }
      // n >= 8 is tested first, so the indexing is in range. Matches a header whose second byte is
      // the inverse of the first and whose payload type is 0x0001 to 0x0003, e.g. 02 FD 00 01.
      bool request = n >= 8 && d[1] == static_cast<uint8_t>(~d[0]) && d[2] == 0 && d[3] >= 1 && d[3] <= 3;
      // Answering from `other` makes the reply's source port an ephemeral one instead of 13400.
      udp::socket& out = fromOther ? other : doip;
      if (request && !silent) {
        auto a = announcement();
        co_await out.async_send_to(asio::buffer(a), from, tuple);
      } else if (!request && echo) {
        co_await out.async_send_to(asio::buffer(d), from, tuple);
      }
    }
  }

  // Marks the datagram just recorded from the wildcard socket with its
  // broadcast address; both sockets see every broadcast, in either order.
  asio::awaitable<void> broadcastLoop(udp::socket& s, asio::ip::address_v4 addr) {
    std::vector<uint8_t> buf(65535);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, tuple);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      std::lock_guard lk(m);
      broadcasts.push_back({from, addr, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))});
    }
  }

  // Sessions only grows, so the index idx stays valid across reallocations, whereas a pointer into
  // the vector would not.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, uint16_t port) {
    TcpMode mode;
    std::string answer;
    size_t idx;
    {
      std::lock_guard lk(m);
      mode = opt.tcp;
      answer = opt.answer;
      ++accepted;
      sessions.push_back({port, {}, 0, false});
      idx = sessions.size() - 1;
    }
    std::error_code ignored;
    s->set_option(tcp::no_delay(true), ignored);
    // First writes the answer and half-closes before reading anything.
    if (mode == TcpMode::First) {
      co_await asio::async_write(*s, asio::buffer(answer), tuple);
      s->shutdown(tcp::socket::shutdown_send, ignored);
    }
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple);
      // Bytes are counted before ec is checked, so data delivered together with an error is still
      // recorded.
      if (n > 0) {
        {
          std::lock_guard lk(m);
          sessions[idx].bytes += n;
          if (mode != TcpMode::Echo && mode != TcpMode::Sink)
            sessions[idx].received.append(reinterpret_cast<char*>(buf.data()), n);
        }
        if (mode == TcpMode::Echo) {
          auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), tuple);
          if (wec) co_return;
        }
      }
      if (ec) {
        std::lock_guard lk(m);
        // sawEnd is true only for a clean end of stream; a reset or other error leaves it false.
        sessions[idx].sawEnd = ec == asio::error::eof;
        break;
      }
    }
    // Silent and First park the socket in `held`, so the peer never sees a close until the Car is
    // destroyed.
    if (mode == TcpMode::Silent || mode == TcpMode::First) {
      std::lock_guard lk(m);
      held.push_back(s);
      co_return;
    }
    // An empty answer sends nothing, but Hold still keeps the socket open.
    if (!answer.empty() && (mode == TcpMode::Answer || mode == TcpMode::Hold))
      co_await asio::async_write(*s, asio::buffer(answer), tuple);
    if (mode == TcpMode::Hold) {
      std::lock_guard lk(m);
      held.push_back(s);
      co_return;
    }
    // Echo, Sink and Answer end here with a half-close followed by a full close.
    s->shutdown(tcp::socket::shutdown_send, ignored);
    s->close(ignored);
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a, uint16_t port) {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      // Any accept error ends the loop for this port.
      auto [ec] = co_await a->async_accept(*s, tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(s, port), asio::detached);
    }
  }

  // Each step runs only while ec is clear, so the first failure skips all later steps and the
  // function returns false.
  bool bind() {
    std::error_code ec;
    doip.open(udp::v4(), ec);
    if (!ec) doip.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) doip.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) doip.bind(udp::endpoint(udp::v4(), 13400), ec);
    // With reuse_address these sockets share port 13400 with doip; because each is bound to a
    // broadcast address, it only receives datagrams sent to that address.
    for (auto [sock, addr] : {std::pair{&toAll, asio::ip::address_v4::broadcast()},
                              std::pair{&toLinkLocal, asio::ip::make_address_v4("169.254.255.255")}}) {
      if (!ec) sock->open(udp::v4(), ec);
      if (!ec) sock->set_option(udp::socket::reuse_address(true), ec);
      if (!ec) sock->bind(udp::endpoint(addr, 13400), ec);
      if (!ec) asio::co_spawn(io, broadcastLoop(*sock, addr), asio::detached);
    }
    if (!ec) other.open(udp::v4(), ec);
    // Port 0 lets the system choose a free port.
    if (!ec) other.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return false;
    for (uint16_t port : opt.tcpPorts) {
      auto a = std::make_shared<tcp::acceptor>(io);
      a->open(tcp::v4(), ec);
      if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a->bind(tcp::endpoint(tcp::v4(), port), ec);
      if (!ec) a->listen(64, ec);
      if (ec) return false;
      acceptors.push_back(a);
      asio::co_spawn(io, acceptLoop(a, port), asio::detached);
    }
    // udpLoop is started last, only after every UDP and TCP bind has succeeded.
    asio::co_spawn(io, udpLoop(), asio::detached);
    return true;
  }
};

// The promise is taken by reference, which is valid because the constructor waits for set_value,
// so ok() is settled on return.
Car::Car(const std::string& ns, Options o) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(o);
  std::promise<bool> ready;
  impl_->thread = std::thread([impl = impl_.get(), ns, &ready] {
    std::unique_ptr<netns::Enter> e;
    if (!ns.empty()) e = std::make_unique<netns::Enter>(ns);
    bool ok = (!e || e->ok()) && impl->bind();
    impl->ok = ok;
    ready.set_value(ok);
    // On failure the thread exits without running io, which is why the send methods check ok first
    // instead of posting to a context nobody runs.
    if (!ok) return;
    // The work guard stops run() from returning while idle; only io.stop() in the destructor ends
    // it.
    auto work = asio::make_work_guard(impl->io);
    impl->io.run();
  });
  ready.get_future().wait();
}

Car::~Car() {
  // Stopping the context makes run() return, so the join below cannot hang.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Car::ok() const { return impl_->ok; }

void Car::SetVIN(const std::string& vin) {
  std::lock_guard lk(impl_->m);
  impl_->opt.vin = vin;
}

void Car::SetSilent(bool silent) {
  std::lock_guard lk(impl_->m);
  impl_->opt.silent = silent;
}

void Car::SetTcp(TcpMode m, std::string answer) {
  std::lock_guard lk(impl_->m);
  impl_->opt.tcp = m;
  impl_->opt.answer = std::move(answer);
}

std::vector<Datagram> Car::Received() {
  std::lock_guard lk(impl_->m);
  return impl_->received;
}

std::vector<Datagram> Car::Broadcasts() {
  std::lock_guard lk(impl_->m);
  return impl_->broadcasts;
}

std::vector<TcpSession> Car::Sessions() {
  std::lock_guard lk(impl_->m);
  return impl_->sessions;
}

int Car::Accepted() {
  std::lock_guard lk(impl_->m);
  return impl_->accepted;
}

std::vector<uint8_t> Car::Announcement() { return impl_->announcement(); }

bool Car::SendFrom13400(udp::endpoint to, std::vector<uint8_t> bytes) {
  if (!impl_->ok) return false;
  std::promise<bool> done;
  // The socket belongs to the io thread, so the send is posted there; capturing by reference is
  // valid because this call blocks on the future.
  asio::post(impl_->io, [&] {
    std::error_code ec;
    impl_->doip.send_to(asio::buffer(bytes), to, 0, ec);
    done.set_value(!ec);
  });
  return done.get_future().get();
}

bool Car::SendUDP(udp::endpoint from, udp::endpoint to, std::vector<uint8_t> bytes) {
  if (!impl_->ok) return false;
  std::promise<bool> done;
  // The socket is made on the car's thread, so it lies in the car's namespace.
  asio::post(impl_->io, [&] {
    // The socket closes when the lambda returns; reuse_address lets `from` use port 13400 beside
    // doip.
    udp::socket s(impl_->io);
    std::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) s.set_option(udp::socket::reuse_address(true), ec);  // beside the DoIP socket
    if (!ec) s.bind(from, ec);
    if (!ec) s.send_to(asio::buffer(bytes), to, 0, ec);
    done.set_value(!ec);
  });
  return done.get_future().get();
}

}  // namespace carsim
