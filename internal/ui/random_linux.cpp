// The token's randomness on Linux: getrandom(2), the kernel's CSPRNG.
#include "ui/ui.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ui::detail {

base::Result<std::string> newToken() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("Zufallszahlen nicht verfügbar: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

}  // namespace ui::detail
