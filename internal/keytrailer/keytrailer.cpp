#include "keytrailer/keytrailer.h"

#include "base/byteorder.h"
#include "keytrailer/file.h"

#include <cstring>

namespace keytrailer {

uint32_t ValidKey(const uint8_t* tail, uint64_t size) {
  if (size < kTail || std::memcmp(tail + 4, kMagic, 8) != 0) return 0;
  const uint32_t n = base::GetLE32(tail);
  if (n == 0 || n > kMaxKey || n > size - kTail) return 0;
  return n;
}

std::string Read(const std::string& path) {
  detail::File f(path);
  uint64_t s = 0;
  if (!f.ok() || !f.size(s) || s < kTail) return "";

  uint8_t tail[kTail];
  if (!f.readAt(tail, kTail, s - kTail)) return "";
  const uint32_t n = ValidKey(tail, s);
  if (n == 0) return "";

  // A file that shrank since its size was taken gives a short read: that is
  // no key, rather than a key with bytes missing.
  std::string key(n, '\0');
  if (!f.readAt(key.data(), n, s - kTail - n)) return "";
  return key;
}

}  // namespace keytrailer
