/*
 * POSIX form of File: a read-only descriptor, fstat for the size and pread for positioned reads.
 */
#include "keytrailer/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keytrailer::detail {

File::File(const std::string& path) : h_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

File::~File() {
  if (h_ >= 0) ::close(int(h_));
}

bool File::ok() const { return h_ >= 0; }

bool File::size(uint64_t& s) const {
  struct stat st {};
  if (::fstat(int(h_), &st) != 0 || st.st_size < 0) return false;
  s = uint64_t(st.st_size);
  return true;
}

bool File::readAt(void* buf, std::size_t n, uint64_t off) const {
  ssize_t got;
  do {
    // pread reads at off without moving any shared file position; a call cut short by a signal is
    // retried, and a short count fails.
    got = ::pread(int(h_), buf, n, off_t(off));
  } while (got < 0 && errno == EINTR);
  return got >= 0 && std::size_t(got) == n;
}

}  // namespace keytrailer::detail
