// The token's randomness on Windows: BCryptGenRandom with the system's
// preferred generator.
#include "ui/ui.h"

#include <windows.h>
#include <bcrypt.h>

namespace ui::detail {

base::Error randomBytes(unsigned char* b, size_t n) {
  if (BCryptGenRandom(nullptr, b, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return base::Error("Zufallszahlen nicht verfügbar.");
  return {};
}

}  // namespace ui::detail
