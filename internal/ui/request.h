// The framing of a request as the local server's intake reads it: the
// request line and header fields up to kMaxHead bytes, the API's token and
// the body's framing checked as soon as the header is in (a refusal is
// answered before any body is read), and the body, of known length or in
// chunks, of which the first kMaxBody bytes are kept.
//
// Thread rules: a Pending belongs to the thread that reads its connection
// (the intake's), until it is handed to a worker whole.
#pragma once

#include <httplib.h>  // socket_t

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ui::http {

inline constexpr size_t kMaxHead = 16384;  // request line and header fields

class Dechunker;

// A request waiting in the intake.
struct Pending {
  socket_t sock;
  std::chrono::steady_clock::time_point deadline;
  std::string buf;     // the header as it comes in
  std::string head;    // once it is in: the request line and fields for the router
  bool haveHead = false;
  bool chunked = false;
  size_t left = 0;     // body bytes still to come (a body of known length)
  std::string body;    // its first kMaxBody bytes
  std::shared_ptr<Dechunker> chunks;
  std::string method;  // as sent, when the router gets GET in its place
};

// What the intake does with a request whose header is in.
struct Verdict {
  int status = 0;  // an answer to give at once, before any body is read; 0: go on
  bool continue100 = false;  // the client waits for a go-ahead before its body
};

// Looks at the complete header, which ends at end in p.buf (its blank line
// behind): the API's token, and how the body is framed. Keeps the request
// line and the fields the router needs in p.head; the body goes to the
// router with a plain length.
Verdict headerReady(Pending& p, size_t end, const std::string& token);

// Takes bytes of the body: true once it is whole, false for broken chunks,
// nothing while more is to come. Bytes behind the body are ignored.
std::optional<bool> takeBody(Pending& p, std::string_view in);

}  // namespace ui::http
