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

// Asks the key service at url (the built-in one when empty) for the key of
// code. A key that does not start with prefix (the prefix of the mesh
// network's access keys, a build setting) counts as no key.
base::Result<std::string> HoleSchluessel(base::ContextPtr ctx, const std::string& url,
                                         const std::string& code, const std::string& prefix);

}  // namespace kunde
