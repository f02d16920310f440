// The bench's car for TCP: an echo on the car's address that reads and
// writes in parallel, so that it keeps up with whatever path feeds it. Every
// connection gets two threads: one splices what arrives into a pipe, the
// other splices the pipe back to the sender, each blocking only on its own
// side; the end of stream is passed on once everything before it went out.
// Each thread's CPU time is recorded when it ends, so that the bench can
// show the car was not what set the pace.
//
// Thread rules: the accept loop and the connections run on threads of their
// own; the public methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winebench {

class EchoCar {
 public:
  // Listens on addr:port inside network namespace ns.
  EchoCar(const std::string& ns, const std::string& addr, uint16_t port);
  ~EchoCar();
  EchoCar(const EchoCar&) = delete;
  EchoCar& operator=(const EchoCar&) = delete;

  bool ok() const { return listener_ >= 0; }

  // Waits until every connection accepted so far has ended (each has a
  // receive limit, so a stuck peer ends it too), then returns the CPU
  // seconds of each of their threads and forgets them.
  std::vector<double> TakeThreadCpu();

 private:
  void acceptLoop();
  void echo(int fd);

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> conns_;
  std::vector<double> cpu_;
};

}  // namespace winebench
