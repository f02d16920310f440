// Window mode: the customer page in the application window; the agent is
// created and run once a valid job code comes in, from the command line or
// from the page's "start" action. A run that ended with an error can be tried
// again from the page ("wiederholen": a new agent with the same code, once the
// old one has ended); the page can also end the run ("beenden"). When the
// window closes, the agent is told to stop and given up to 4 seconds to leave
// the mesh network. Where the page is shown in the browser, there is no
// window to close: the program ends once no page has asked for its status for
// a while and nothing runs for the technician.
//
// Thread rules: runGUI runs on the process's first thread (the window's) and
// returns when the window has closed and the agent has stopped, or 4 s have
// passed. The agent's Run is called on a thread of its own (its tasks run on
// the agent's threads, see kunde/agent.h); the page's actions run on the UI
// server's threads.
#pragma once

#include "base/context.h"
#include "kunde/agent.h"
#include "ui/window.h"

#include <chrono>
#include <functional>
#include <string>

namespace kundeapp {

int runGUI(base::ContextPtr ctx, kunde::Config cfg);

// The window as runGUI uses it: blocks until closed or ctx ends.
using WindowFn = std::function<void(base::ContextPtr ctx, const std::string& title, const std::string& url,
                                    const std::string& dataDir, int width, int height, const ui::WindowHooks& hooks)>;

// How long the page in the browser may stay silent (no status request)
// before a window mode that runs nothing for the technician ends by itself:
// two minutes, or the milliseconds in KUNDE_OHNE_SEITE_MS (for tests).
std::chrono::milliseconds withoutPageLimit();

// runGUI with the window and the program file's path given, so tests can
// stand in for the customer. Without a code from the command line, a code in
// the file's name is offered to the page (status member "vorschlag").
int runGUIWith(base::ContextPtr ctx, kunde::Config cfg, const WindowFn& window, const std::string& programFile = "",
               std::chrono::milliseconds withoutPage = withoutPageLimit());

}  // namespace kundeapp
