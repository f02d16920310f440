// The customer-side agent: its changeable state and the run that joins the
// mesh, serves the workshop's control session and tunnels, and watches the
// link to the car. Its settings are in config.h, its status snapshot in
// status.h, a control connection in session.h, the car side's sockets and
// cars in cartable.h. The methods live by idea: the run and its end in
// agent.cpp (the system's part in agent_linux/_windows.cpp), status and log
// in status.cpp, the intake in net.cpp, the session in session.cpp, the
// adapter watch in adapter.cpp, discovery in discovery.cpp, the UDP relay in
// udprelay.cpp, the TCP relay in tcprelay.cpp, tunnelcopy.cpp and tunnels.cpp.
//
// Thread rules: the agent owns one asio::io_context and Run starts one thread
// for it, the io thread; every task of the run (intake, control session,
// adapter watch, discovery, status push, reaper, the start of each tunnel)
// is a coroutine there, while Run's caller only waits for the run's result.
// The io thread serves until the run's context has ended and the last task
// is done (a session or a tunnel may outlive the intake; the task that
// started a tunnel waits for its end); the destructor stops and joins it.
// The state that other threads see is guarded by mu, which is held only for
// short reads, updates and copies, never across a co_await, a send, a bind
// or a log write; the sleep blocker's bookkeeping has its own awakeMu, which
// is taken before mu where both are held (the blocker's notes are logged
// while awakeMu is held), never after it. What only the io thread touches needs no lock: the tunnel pool
// (made at the first tunnel) and each session's reading. Config and Timing are
// fixed before Run (setTiming only before it). Status, SendChat, setFehler
// and logf may be called from any thread; SendChat hands its write to the io
// thread and waits for it. Log lines (and Config::Logf) come from whichever
// thread logs.
// The car side of the UDP relay has a thread of its own, the car thread
// (carIo; on Windows the io thread serves it, as a socket stays with its
// completion port): it reads every car-side socket (readCar), passes the
// datagrams to the workshop and closes the sockets (closeCar), so that the
// relay's two directions use two cores. The car sockets' receive buffer is
// the car thread's. The io thread sends the workshop's datagrams into the
// car network from those sockets under each one's sendMu, which also
// excludes the sends while a socket closes; it waits for a full socket on
// the car thread. A session is written to from both threads under its
// AsyncMutex; the rest of a write that did not go out at once is written on
// the io thread. A session's socket is only shut down while the session
// lives (stop), and closed with its last owner.
// A tunnel moves its connection to one thread of a small pool (ioPool, one
// io_context each) and is dialled, answered and copied there; where Windows
// cannot untie the workshop's socket from the io thread's completion port
// (Wine), that socket's completions still pass through the io thread. It
// reaches the agent's state only through mu, logf, the atomic counters and
// Activity (awakeMu). With the tsnet node on Linux (mesh::JoinToCar), once
// the tunnel is open the mesh bridge copies its data itself on the Go
// runtime's threads, and the tunnel's task only waits for the byte counts;
// elsewhere the tunnel's thread copies (pipe).
#pragma once

#include "base/context.h"
#include "base/deadline.h"
#include "base/error.h"
#include "doip/doip.h"
#include "kunde/asyncmutex.h"
#include "kunde/iopool.h"
#include "mesh/node.h"
#include "platform/awake.h"
#include "platform/net.h"
#include "wire/chat.h"
#include "wire/wire.h"
// After the headers above: GCC 12 fails (an internal error) on session.cpp
// with them first.
#include "kunde/config.h"
#include "kunde/status.h"
#include "kunde/session.h"
#include "kunde/cartable.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kunde {

// The IPv4 link-local network 169.254.0.0/16 and the two broadcast addresses.
inline const asio::ip::address_v4 broadcastAll = asio::ip::address_v4::broadcast();
inline const asio::ip::address_v4 broadcastLinkLocal = asio::ip::make_address_v4("169.254.255.255");
bool inLinkLocalNet(const asio::ip::address_v4& a);

inline constexpr uint16_t kCtrlPort = 7100;
inline constexpr uint16_t kDoIPPort = 13400;
inline constexpr char kWerkstattTag[] = "tag:werkstatt";

// Go-style %q quoting of a text: double quotes, special characters escaped.
std::string quoteGo(std::string_view s);

// The fixed error of a chat without a technician.
const base::Error& ErrNichtVerbunden();

class Agent {
 public:
  static std::shared_ptr<Agent> New(Config cfg);
  ~Agent();

  // Runs until ctx ends (result: none) or the mesh cannot be used (its error).
  // Blocks the calling thread until then; the tasks run on the io thread.
  base::Error Run(base::ContextPtr ctx);

  kunde::Status Status();
  base::Error SendChat(const std::string& text);
  // The customer ends the run (the page's end, the window closed): logged
  // once; a session that ends from now on is not taken for the workshop's
  // end. Call it before the run's context is cancelled.
  void KundeBeendet();

  // Writes one finished log line (build the message with fmt::format).
  void logf(const std::string& msg);

  void setFehler(const std::string& text);
  void setTiming(Timing t) { timing = std::move(t); }

  const Config& config() const { return cfg; }

 private:
  explicit Agent(Config c);
  // Starts a task on the agent's io_context; an escaping exception is logged.
  void spawn(asio::awaitable<void> task);

  // ---- network intake and session ----
  asio::awaitable<base::Error> runNet(base::ContextPtr ctx);
  asio::awaitable<base::Result<mesh::Node*>> joinMesh(base::ContextPtr ctx);
  asio::awaitable<base::Error> acceptConns(base::ContextPtr ctx, mesh::Listener& listener);
  asio::awaitable<void> connTask(base::ContextPtr ctx, mesh::Accepted a);
  asio::awaitable<void> handleConn(base::ContextPtr ctx, mesh::Conn conn);
  void noteStranger(base::ContextPtr ctx, const std::string& remote);
  asio::awaitable<void> countStrangers(base::ContextPtr ctx);
  asio::awaitable<void> runSession(base::ContextPtr ctx, mesh::Conn conn);
  std::shared_ptr<session> currentSession();
  asio::awaitable<void> sendStatus();
  asio::awaitable<void> statusLoop(base::ContextPtr ctx);
  // What became of a customer's message: the first to claim it decides
  // whether it is written (the agent's thread) or given up (the caller).
  enum chatFate : int { chatPending, chatWriting, chatAbandoned };
  asio::awaitable<base::Error> sendChatOnLoop(std::string text, Clock::time_point deadline,
                                              std::shared_ptr<std::atomic<int>> fate);

  // ---- vehicle link ----
  asio::awaitable<void> adapterLoop(base::ContextPtr ctx);
  asio::awaitable<void> discoveryLoop(base::ContextPtr ctx);
  asio::awaitable<void> reapLoop(base::ContextPtr ctx);
  // The workshop's datagrams into the car network, in their order.
  asio::awaitable<void> udpToCar(std::span<const wire::UDPToCar> batch);
  // The socket for a workshop-side source port (opened when new), or none.
  asio::awaitable<std::shared_ptr<carSock>> carSocket(uint16_t srcPort);
  // Where a datagram may go: none for a unicast outside the car network.
  static std::optional<asio::ip::udp::endpoint> carTarget(const wire::UDPToCar& u);
  // Sends the datagrams in their order from the io thread (a full socket is
  // waited for on the car thread); gives the bytes that went out.
  asio::awaitable<int64_t> sendToCar(std::shared_ptr<carSock> c, std::span<const platform::Outgoing> out);
  // The car side's executor: the car thread's, on Windows the io thread's.
  asio::any_io_executor carEx();
  // Starts the car thread (Run, before the first task); on Windows the io
  // thread serves the car side, and there is none.
  void startCarThread();
  // A car socket, opened on the car thread's executor.
  std::shared_ptr<carSock> newCarSock();
  // Ends sends from the socket at once and has it closed on the car thread,
  // where its reading task then ends.
  void closeCar(const std::shared_ptr<carSock>& c);
  asio::awaitable<void> handleTCP(base::ContextPtr ctx, mesh::Conn conn, std::string target);
  // The tunnel after its target was checked: dial, answer, copy. Runs on the
  // executor it is started on.
  asio::awaitable<void> runTunnel(base::ContextPtr ctx, std::shared_ptr<mesh::Conn> ws,
                                  asio::ip::tcp::endpoint to, std::optional<asio::ip::address_v4> local);
  // The tunnel of a workshop socket that could not move to the pool's
  // context there (it stays where it is): on Linux it runs here, on
  // Windows on there's thread all the same.
  asio::awaitable<void> runUnmoved(base::ContextPtr ctx, std::shared_ptr<mesh::Conn> ws,
                                   asio::ip::tcp::endpoint to, std::optional<asio::ip::address_v4> local,
                                   asio::io_context& there);
  // An open tunnel, counted in tcpOpen and known to the run's end, which may
  // cut it (cut posts the cut to the tunnel's own thread). Gives its number.
  // cut(always) posts to the tunnel's thread: the tunnel is cut when always
  // is set or when it holds no bytes on their way.
  uint64_t tunnelOpened(std::function<void(bool always)> cut);
  void tunnelClosed(uint64_t id);
  // The end of the run: cuts idle tunnels at once, lets the others pass on
  // what is on its way for up to timing.drain, then cuts the rest and waits
  // (briefly) until they are gone. Agent's thread.
  asio::awaitable<void> endTunnels();

  // An adapter on which a car answered a probe.
  struct hit {
    std::string name;
    asio::ip::address_v4 ip;
  };
  struct scanState;
  // Makes name/ip the current adapter (empty name: none) and resets the link.
  asio::awaitable<void> switchAdapter(base::ContextPtr ctx, std::string name,
                                      std::optional<asio::ip::address_v4> ip);
  asio::awaitable<void> scanOthers(base::ContextPtr ctx);
  asio::awaitable<void> probeAdapter(base::ContextPtr ctx, hit h, std::shared_ptr<scanState> st);
  asio::awaitable<void> openMain(base::ContextPtr ctx, bool verbose);
  asio::awaitable<void> probe();
  // The receive task of a car socket; runs on the car thread.
  asio::awaitable<void> readCar(std::shared_ptr<carSock> c, uint16_t port, bool isMain);
  // Records the cars that answered in one receive (address, datagram); adds
  // the lines to log for a new car or a changed VIN to news (the caller logs
  // them and sends the status). Call with mu held.
  struct fromCar {
    asio::ip::address_v4 ip;
    std::span<const uint8_t> datagram;
  };
  void noteCarsLocked(std::span<const fromCar> got, std::vector<std::string>& news);
  // Closes the main and per-port sockets; call with mu held.
  void closeCarSocketsLocked();
  // Marks a per-port socket as used now; call with mu held.
  void touchLocked(mappedSock& m);
  // Makes room for one more per-port socket; call with mu held. Gives the
  // port of the socket that was closed for it, if one was.
  std::optional<uint16_t> evictOldestLocked();
  // Seconds since 1970 from timing.unixNow, or the system clock without one.
  int64_t unixSeconds() const;

  // A session or tunnel begins or ends: the system stays awake while at
  // least one is active and the run has not ended (endActivity).
  void activityBegins();
  void activityEnds();
  // The sleep blocker's note that the system cannot be kept awake: logged,
  // and shown to the customer, who has to keep the laptop awake instead.
  void noteAwake(const std::string& line);
  // The run is over: the system may sleep again, whatever still winds down.
  void endActivity();
  struct Activity {
    Agent& a;
    explicit Activity(Agent& ag) : a(ag) { a.activityBegins(); }
    ~Activity() { a.activityEnds(); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
  };

  friend class AgentTestPeer;  // the tests' steps and state (test/support/agent_peer.h); the program has none

  // An io_context whose tasks can be destroyed before the context itself:
  // tasks of io and carIo may hold objects of the other, so both contexts
  // drop their tasks before either is destroyed.
  struct ioContext : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };

  Config cfg;
  Timing timing;
  ioContext io;
  // The car thread's context (see the thread rules), run from Run on.
  ioContext carIo{1};
  std::thread carThread;

  std::mutex mu;
  std::unique_ptr<mesh::Node> node;
  bool netz = false;
  std::string netzText;
  std::string fehler;
  bool portFehler = false;
  int64_t portWarten = 0;
  std::string ifName;
  std::optional<asio::ip::address_v4> ifIP;
  std::shared_ptr<carSock> main;
  std::map<uint16_t, mappedSock> mapped;
  uint64_t useCount = 0;       // source of mappedSock::used
  bool mappedFull = false;     // sockets are being closed for new ones (logged once)
  bool udpOpenFailing = false;  // per-port sockets cannot be opened (logged once)
  Clock::time_point strangerLogged;  // the last line about refused strangers
  int64_t strangersUnlogged = 0;     // refused since then, not logged one by one
  bool strangerCountDue = false;     // a task logs their count when the time comes
  // The one receive buffer of all car-side sockets (car thread), room for a batch of
  // datagrams: a receive task copies them out before it awaits anything, so
  // idle sockets hold none on Linux (on Windows each waits with a buffer of
  // its own, see carsock.h). Left uninitialised: only the pages that
  // datagrams touch are used.
  std::unique_ptr<uint8_t[]> rxBuf{new uint8_t[platform::kReceiveBatch * platform::kDatagramRoom]};
  std::map<asio::ip::address_v4, car> cars;
  std::shared_ptr<session> sess;
  std::string ende;          // Status::Ende
  bool kundeEnde = false;    // the customer has ended the run
  std::string hinweis;       // Status::Hinweis
  int64_t probes = 0;
  std::vector<std::string> logLines;  // ring of the last 200, oldest first
  bool running = false;  // the io thread serves tasks (SendChat may hand over)
  std::thread ioThread;
  base::Context::Registration runReg;  // releases the io thread when the run ends

  std::atomic<int32_t> tcpOpen{0};
  // The open tunnels' cuts (under mu), and whether the run's end has cut
  // them already, so that a tunnel that opens after that is cut at once.
  std::map<uint64_t, std::function<void(bool always)>> tunnels;
  uint64_t tunnelSeq = 0;
  bool tunnelsCut = false;
  // Woken when the last tunnel has closed while the run ends (agent's thread).
  asio::steady_timer* tunnelsGone = nullptr;
  std::atomic<int64_t> bytesUp{0};
  std::atomic<int64_t> bytesDown{0};

  // Sessions and tunnels under way, and the blocker they hold; awakeMu
  // orders the blocker's calls. It is never taken while mu is held: the
  // blocker's notes go to logf, which takes mu, under awakeMu.
  std::mutex awakeMu;
  int active = 0;
  bool activityOver = false;
  std::shared_ptr<platform::SleepBlocker> awake;

  std::FILE* logFile = nullptr;
  std::vector<wire::ChatMsg> chat;
  // The tunnels' threads, started with the first tunnel (agent's thread
  // only); declared after everything a tunnel touches, stopped before it.
  std::unique_ptr<ioPool> tunnelPool;
};

}  // namespace kunde
