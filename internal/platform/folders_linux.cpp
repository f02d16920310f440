/*
 * Linux versions of the folders.h calls: paths come from the environment and /proc, folders and
 * files get owner-only modes (0700, 0600), and the file calls wrap stdio's own lock, position and
 * truncate. The functions share no state and need no call order.
 */
#include "platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

base::Result<std::string> UserCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    // A relative $XDG_CACHE_HOME is an error; there is no fallback to $HOME.
    if (x[0] != '/') return base::Error("path in $XDG_CACHE_HOME is relative");
    return std::string(x);
  }
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache";
  return base::Error("neither $XDG_CACHE_HOME nor $HOME are defined");
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink neither NUL-terminates nor reports truncation, so a result that fills the whole
  // buffer may be cut and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return base::Error("Programmpfad unbekannt");
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace platform

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

base::Error MkdirAll(const std::string& path) {
  if (path.empty()) return base::Error("mkdir: leerer Pfad");
  // For "/a/b", prefixes "/a" and then "/a/b" are made. Starting at 1 skips the empty prefix of an
  // absolute path, and i reaching path.size() makes the whole path the last prefix.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    // Folders that already exist keep their rights. EEXIST also passes for a file of that name,
    // which the stat check below catches.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Error("mkdir " + prefix + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Error("mkdir " + path + ": kein Ordner");
  return {};
}

std::FILE* CreateOwnerOnly(const std::string& path, bool keep) {
  // 0600 applies only when the file is created; an existing file keeps its rights.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC) | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (keep) std::fseek(f, 0, SEEK_END);
  return f;
}

std::string LocalClock(std::chrono::system_clock::time_point t, bool seconds) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  if (seconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

FileLock::FileLock(std::FILE* f) : f_(f) { flockfile(f_); }
FileLock::~FileLock() { funlockfile(f_); }

long long FilePosition(std::FILE* f) { return ftello(f); }

bool EmptyFile(std::FILE* f) { return ::ftruncate(fileno(f), 0) == 0; }

}  // namespace platform
