// A tunnel's copy: its two directions, each passing its end on (a clean end
// as a half-close, a break as a reset), and the grace the second direction
// gets after the first has ended. The copy of one direction is in
// tunnelcopy.h and the system's own file.
#include "kunde/tunnelcopy.h"
#include "kunde/vehicle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

namespace kunde {

using namespace tunnel;
using tcp = asio::ip::tcp;

namespace {

// A connection that can shut its sending direction alone.
template <class C>
concept cw = requires(C& c, std::error_code& ec) { c.shutdown(asio::socket_base::shutdown_send, ec); };

template <class C>
void closeWrite(C& c) {
  std::error_code ignored;
  if constexpr (cw<C>) c.shutdown(asio::socket_base::shutdown_send, ignored);
  else c.close(ignored);
}

// Ends the connection with a reset instead of a clean end of stream, so that
// its peer cannot take a cut transfer for a finished one. (A socketpair's end
// has no reset: it closes, and the mesh bridge takes that for a cut.) Its
// operations under way are cancelled first: Wine keeps a closed socket
// with a send under way (its peer reading nothing) open until that send
// ends, and the task waiting for it with it.
template <class C>
void resetConn(C& c) {
  std::error_code ignored;
  c.cancel(ignored);
  c.set_option(asio::socket_base::linger(true, 0), ignored);
  c.close(ignored);
}

// The two directions of a tunnel report their progress and their end here;
// pipe waits on it.
struct pipeState {
  pipeState(asio::any_io_executor ex, std::shared_ptr<pipeLoad> l)
      : wake(ex, asio::steady_timer::time_point::max()), load(std::move(l)) {}
  bool done[2] = {false, false};
  bool cut = false;  // a direction passed a reset on: the tunnel is over
  Clock::time_point moved[2];  // when each direction last wrote a byte
  asio::steady_timer wake;
  std::shared_ptr<pipeLoad> load;  // also counts the directions that have ended
};

// One direction: copies, counts, and passes its end on. The source's end of
// stream becomes a half-close of the destination; a source broken off
// becomes a reset of the destination, and a destination that is gone a reset
// of the source, whose bytes did not all arrive.
template <class From, class To>
asio::awaitable<void> copyOneWay(std::shared_ptr<From> from, std::shared_ptr<To> to, std::atomic<int64_t>& counter,
                                 std::shared_ptr<pipeState> st, int dir) {
  int64_t written = 0;
  Clock::time_point& moved = st->moved[dir];
  int& holding = st->load->holding;
  const copyEnd how = co_await copyStream(*from, *to, written, moved, holding);
  counter += written;
  switch (how) {
    case copyEnd::eof: closeWrite(*to); break;
    case copyEnd::readCut: resetConn(*to); st->cut = true; break;
    case copyEnd::writeFailed: resetConn(*from); st->cut = true; break;
    case copyEnd::closed: break;
  }
  st->done[dir] = true;
  ++st->load->ended;
  st->wake.cancel();
}

}  // namespace

asio::awaitable<void> pipe(std::shared_ptr<mesh::Conn> ws, std::shared_ptr<tcp::socket> car,
                           std::atomic<int64_t>& toCar, std::atomic<int64_t>& fromCar, Clock::duration grace,
                           std::shared_ptr<pipeLoad> load) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<pipeState>(ex, load ? std::move(load) : std::make_shared<pipeLoad>());
  asio::co_spawn(ex, copyOneWay(ws, car, toCar, st, 0), asio::detached);
  asio::co_spawn(ex, copyOneWay(car, ws, fromCar, st, 1), asio::detached);
  while (st->load->ended < 1) co_await st->wake.async_wait(tuple);
  if (st->cut) co_return;  // passed on as a reset: nothing more can arrive
  // The other direction may go on as long as it moves data: it ends grace
  // after the first end or after its own last byte, whichever is later.
  const int other = st->done[0] ? 1 : 0;
  const auto firstEnd = Clock::now();
  while (st->load->ended < 2) {
    auto until = std::max(firstEnd, st->moved[other]) + grace;
    if (Clock::now() >= until) break;  // silent for the whole grace
    st->wake.expires_at(until);
    co_await st->wake.async_wait(tuple);
  }
}

void cutTunnel(mesh::Conn& ws, tcp::socket& car) {
  resetConn(ws);
  resetConn(car);
}

}  // namespace kunde
