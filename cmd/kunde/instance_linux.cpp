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

#include <chrono>
#include <cstring>
#include <thread>

namespace kundeapp {
namespace {

using namespace std::chrono_literals;

constexpr char kShow[] = "zeigen\n";
constexpr char kShown[] = "ok\n";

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
    }
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  void OnShow(std::function<void()> show) override {
    sockaddr_un a;
    if (lockFd_ < 0 || listenFd_ >= 0 || !sockAddr(dir_, a)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(a.sun_path);  // left by a run that ended without cleaning up; the lock is ours
    // Owner only, also in a folder that others may enter (-state).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(a.sun_path, 0600) != 0 ||
        ::listen(fd, 4) != 0) {
      ::close(fd);
      return;
    }
    listenFd_ = fd;
    serve_ = std::thread([this, show = std::move(show)] { serve(show); });
  }

 private:
  void serve(const std::function<void()>& show) {
    for (;;) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      pollfd p{c, POLLIN, 0};
      char buf[16] = {};
      if (::poll(&p, 1, 2000) == 1 && ::read(c, buf, sizeof buf - 1) > 0 && std::strcmp(buf, kShow) == 0) {
        show();
        [[maybe_unused]] auto n = ::write(c, kShown, std::strlen(kShown));
      }
      ::close(c);
    }
  }

  const std::string dir_;
  const int lockFd_;
  int listenFd_ = -1;
  std::thread serve_;
};

// One try: connect, ask, wait for the answer.
bool askOnce(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool shown = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, kShow, std::strlen(kShow)) == static_cast<ssize_t>(std::strlen(kShow))) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    shown = ::poll(&p, 1, 5000) == 1 && ::read(fd, buf, sizeof buf - 1) > 0 && std::strcmp(buf, kShown) == 0;
  }
  ::close(fd);
  return shown;
}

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

bool askToShow(const std::string& stateDir) {
  sockaddr_un a;
  if (!sockAddr(stateDir, a)) return false;
  // The running program opens its socket right after taking the folder:
  // a start in that moment tries again for a short while.
  for (int i = 0; i < 30; ++i) {
    if (askOnce(a)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace kundeapp
