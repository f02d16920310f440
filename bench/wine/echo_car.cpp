#include "echo_car.h"

#include "netns.h"
#include "thread_cpu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace winebench {

namespace {

constexpr size_t kPipe = 1 << 20;  // the system's largest pipe without raising its limit

// Splices from in to out until in's end (true) or a failure (false).
bool pump(int in, int out) {
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, kPipe, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace

EchoCar::EchoCar(const std::string& ns, const std::string& addr, uint16_t port) {
  netns::In(ns, [&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0) listener_ = fd;
    else if (fd >= 0) ::close(fd);
  });
  if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

EchoCar::~EchoCar() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  TakeThreadCpu();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<double> EchoCar::TakeThreadCpu() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(m_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  std::lock_guard lk(m_);
  std::vector<double> cpu;
  cpu.swap(cpu_);
  return cpu;
}

void EchoCar::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(m_);
    conns_.emplace_back([this, fd] { echo(fd); });
  }
}

// The receiving half runs on a thread of its own, the sending half on this
// one; the pipe between them holds what one has read and the other not yet
// sent. A failure on either side shuts the connection down, which ends the
// other half's blocking call as well.
void EchoCar::echo(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{120, 0};  // a stuck peer cannot keep the threads forever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  ::fcntl(p[1], F_SETPIPE_SZ, int(kPipe));
  double readerCpu = 0;
  std::thread reader([&] {
    if (!pump(fd, p[1])) ::shutdown(fd, SHUT_RDWR);
    ::close(p[1]);  // the sending half sees the end once the pipe is empty
    readerCpu = ThisThreadCpu();
  });
  bool whole = pump(p[0], fd);
  if (whole) ::shutdown(fd, SHUT_WR);
  else ::shutdown(fd, SHUT_RDWR);
  ::close(p[0]);  // a reader still splicing into the pipe fails instead of waiting
  reader.join();
  double writerCpu = ThisThreadCpu();
  ::close(fd);
  std::lock_guard lk(m_);
  cpu_.push_back(readerCpu);
  cpu_.push_back(writerCpu);
}

}  // namespace winebench
