// One run per working folder on Linux: flock of "kunde.lock" in the folder,
// held for the run (the kernel lets go when the process ends, however it
// ends); a second start asks through the folder's socket "kunde.sock", which
// only the folder's owner can reach.
#include "instance.h"

#include "platform/folders.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

namespace kundeapp {
namespace {

constexpr char kShow[] = "zeigen\n";
constexpr char kShown[] = "ok\n";
constexpr char kNotShown[] = "nein\n";
// A request is one short line, sent at once after connecting.
constexpr int kRequestLimitMs = 1000;
// Connections answered at the same time; more wait in the listen queue.
constexpr size_t kMaxConns = 32;

// The folder's socket address; false when the path does not fit.
bool sockAddr(const std::string& stateDir, sockaddr_un& a) {
  std::string path = stateDir + "/kunde.sock";
  a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

class LockHold : public FolderHold {
 public:
  LockHold(std::string stateDir, int lockFd) : dir_(std::move(stateDir)), lockFd_(lockFd) {}

  ~LockHold() override {
    if (listenFd_ >= 0) {
      ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept
      serve_.join();
      ::close(listenFd_);
      sockaddr_un a;
      if (sockAddr(dir_, a)) ::unlink(a.sun_path);
      // No new connections now; wake and end the ones still being read.
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      while (!conns_.empty()) reap(conns_.begin());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  void OnShow(std::function<bool()> show) override {
    sockaddr_un a;
    if (lockFd_ < 0 || listenFd_ >= 0 || !sockAddr(dir_, a)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(a.sun_path);  // left by a run that ended without cleaning up; the lock is ours
    // Owner only, also in a folder that others may enter (-state).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(a.sun_path, 0600) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    listenFd_ = fd;
    show_ = std::move(show);
    serve_ = std::thread([this] { serve(); });
  }

 private:
  // One accepted connection, answered on a thread of its own, so that one
  // that says nothing holds up no other.
  struct Conn {
    int fd;
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve() {
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        auto next = std::next(it);
        if (it->done->load()) reap(it);
        it = next;
      }
      if (conns_.size() >= kMaxConns) {
        ::close(c);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back(Conn{c, std::thread([this, c, done] {
                              answer(c);
                              done->store(true);
                            }),
                            done});
    }
  }

  void answer(int c) {
    pollfd p{c, POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, kRequestLimitMs) != 1 || ::read(c, buf, sizeof buf - 1) <= 0 || std::strcmp(buf, kShow) != 0)
      return;
    const char* reply = show_() ? kShown : kNotShown;
    [[maybe_unused]] auto n = ::write(c, reply, std::strlen(reply));
  }

  void reap(std::list<Conn>::iterator it) {
    it->t.join();
    ::close(it->fd);
    conns_.erase(it);
  }

  const std::string dir_;
  const int lockFd_;
  int listenFd_ = -1;
  std::function<bool()> show_;
  std::thread serve_;
  std::list<Conn> conns_;  // the serving thread's, and the destructor's once it has ended
};

}  // namespace

std::unique_ptr<FolderHold> holdFolder(const std::string& stateDir) {
  platform::MkdirAll(stateDir);
  int fd = ::open((stateDir + "/kunde.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    if (taken) return nullptr;
    fd = -1;
  }
  return std::make_unique<LockHold>(stateDir, fd);
}

ShowAnswer askToShow(const std::string& stateDir) {
  sockaddr_un a;
  if (!sockAddr(stateDir, a)) return ShowAnswer::NoAnswer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ShowAnswer::NoAnswer;
  ShowAnswer got = ShowAnswer::NoAnswer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    got = ShowAnswer::NotShown;
    if (::write(fd, kShow, std::strlen(kShow)) == static_cast<ssize_t>(std::strlen(kShow))) {
      // Showing a window waits for the window's thread, a few seconds at most.
      pollfd p{fd, POLLIN, 0};
      char buf[8] = {};
      if (::poll(&p, 1, 10000) == 1 && ::read(fd, buf, sizeof buf - 1) > 0 && std::strcmp(buf, kShown) == 0)
        got = ShowAnswer::Shown;
    }
  }
  ::close(fd);
  return got;
}

}  // namespace kundeapp
