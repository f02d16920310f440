// Window mode: the customer page in the application window; the agent is
// started from the page.
//
// Thread rules: runGUI runs on the process's first thread and returns when the
// window has closed (and the agent has stopped or 4 s have passed).
#pragma once

#include "base/context.h"
#include "kunde/agent.h"

#include <regex>

namespace kundeapp {

// "^\d{6}$", ASCII digits only.
bool validJobCode(const std::string& code);

int runGUI(base::ContextPtr ctx, kunde::Config cfg);

}  // namespace kundeapp
