// Client of the service's key web service: asks for the mesh access key that
// belongs to a registered job code. Every failure is a finished German
// sentence for the customer; the key itself never appears in any message.
//
// Thread rules: no state; blocks the calling thread until the answer or until
// ctx ends. Call it from a thread that may block (start-up, UI request).
#pragma once

#include "base/context.h"
#include "base/error.h"

#include <string>

namespace kunde {

// The fixed prefix of the mesh service's access keys.
inline constexpr char kAccessKeyPrefix[] = "tskey-";

base::Result<std::string> HoleSchluessel(base::ContextPtr ctx, const std::string& url,
                                         const std::string& code);

}  // namespace kunde
