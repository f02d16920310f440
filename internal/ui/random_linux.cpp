// The token's randomness on Linux: getrandom(2), the kernel's CSPRNG.
#include "ui/ui.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ui::detail {

base::Error randomBytes(unsigned char* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("Zufallszahlen nicht verfügbar: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace ui::detail
