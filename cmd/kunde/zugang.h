// The access to the mesh network that the command line leaves open. Without
// -control the program uses the control server built in (empty: the mesh
// vendor's); without a key from -authkey or the program file, and without
// -control, it asks the key service for the job code's key, which must start
// with the built-in prefix.
//
// Thread rules: blocks until the key service answers or ctx ends; call it
// from a thread that may block.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "kunde/agent.h"

namespace kundeapp {

base::Error completeAccess(base::ContextPtr ctx, kunde::Config& cfg);

}  // namespace kundeapp
