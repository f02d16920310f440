// The local UI server: the customer page, its assets and a small JSON API on
// 127.0.0.1, on a port the system picks. The page's URL carries a random
// token; the page hands it back on every API call (header "X-Token"), so only
// a page opened from that URL can read the status or trigger an action. The
// server knows nothing of the agent: the caller hands it a status provider and
// a table of named actions.
//
// Thread rules: Start may be called from any thread and returns once the
// listener is open; requests are served on the server's own threads, several
// at a time, so the status provider and every action must be safe to call
// concurrently. Each connection carries one request; a request takes a thread
// only once it has fully arrived, so connections that idle or dribble cannot
// hold up the page. There is no way to stop a server: it serves until the process
// ends. OpenBrowser may be called from any thread.
#pragma once

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace ui {

using JSON = nlohmann::ordered_json;

// The decoded request body: the text members of one JSON object.
using Fields = std::map<std::string, std::string>;

// An action's error text is a finished German sentence for the customer.
using Action = std::function<base::Result<JSON>(const Fields& req)>;
using Actions = std::map<std::string, Action>;
using StatusProvider = std::function<JSON()>;

struct Server {
  std::string URL;  // "http://127.0.0.1:PORT/?t=TOKEN"
  std::string token;
};

// Serves page (a file of the built-in asset set, e.g. "kunde.html") under "/",
// the asset set under "/assets/", status and actions under "/api/".
base::Result<Server> Start(const std::string& page, StatusProvider status, Actions actions);

// Opens url in the user's default browser. Does not wait; a failure to start
// the browser is ignored.
void OpenBrowser(const std::string& url);

// Bytes at most read of an action's request body.
inline constexpr std::size_t kMaxBody = 65536;

namespace detail {
// Equal length and equal bytes, in time that depends on the length only.
bool tokenEqual(const std::string& a, const std::string& b);
// 16 bytes from the system's cryptographic source as 32 lower-case hex digits.
base::Result<std::string> newToken();
// Fills b with n bytes from the system's cryptographic source (one file per system).
base::Error randomBytes(unsigned char* b, size_t n);
// The body decoded as one JSON object of text members; members of other
// types are skipped, a body that is not one JSON object gives an empty map.
Fields decodeFields(std::string_view body);
}  // namespace detail

}  // namespace ui
