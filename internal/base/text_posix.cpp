#include "base/error.h"

namespace base {

// The program never sets a locale: the C library's texts are plain English.
std::string Text(const std::error_code& ec) { return ec.message(); }

}  // namespace base
