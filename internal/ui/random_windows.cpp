// The token's randomness on Windows: BCryptGenRandom with the system's
// preferred generator.
#include "ui/ui.h"

#include <windows.h>
#include <bcrypt.h>

namespace ui::detail {

base::Result<std::string> newToken() {
  unsigned char b[16];
  if (BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return base::Error("Zufallszahlen nicht verfügbar.");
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
