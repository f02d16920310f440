#include "keytrailer/keytrailer.h"

#include "keytrailer/file.h"

#include <cstdint>
#include <cstring>

namespace keytrailer {

namespace {
constexpr std::size_t kTail = 12;  // length (4, little-endian) + magic (8)
}

std::string Read(const std::string& path) {
  detail::File f(path);
  uint64_t s = 0;
  if (!f.ok() || !f.size(s) || s < kTail) return "";

  uint8_t tail[kTail];
  if (!f.readAt(tail, kTail, s - kTail)) return "";
  if (std::memcmp(tail + 4, kMagic, 8) != 0) return "";

  const uint32_t n = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 | uint32_t(tail[3]) << 24;
  if (n == 0 || n > kMaxKey || n > s - kTail) return "";

  // A file that shrank since its size was taken gives a short read: that is
  // no key, rather than a key with bytes missing.
  std::string key(n, '\0');
  if (!f.readAt(key.data(), n, s - kTail - n)) return "";
  return key;
}

}  // namespace keytrailer
