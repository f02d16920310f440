#include "ui/request.h"

#include "ui/ui.h"

#include <algorithm>
#include <cctype>

namespace ui::http {

constexpr size_t kMaxChunkLine = 1024;  // a chunk's size line or a trailer field

namespace {

bool caseEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

// The chunks of a body as they come: their data, of which the first kMaxBody
// bytes are kept, and the end after the last chunk and its trailer.
class Dechunker {
 public:
  enum Result { More, Done, Bad };

  // Takes the next bytes of the body; what lies behind its end is ignored.
  Result Feed(std::string_view in, std::string& body) {
    for (size_t at = 0; at < in.size();) {
      switch (st_) {
        case SizeLine:
        case DataEnd:
        case Trailer: {
          size_t e = in.find('\n', at);
          size_t take = (e == std::string_view::npos ? in.size() : e + 1) - at;
          line_.append(in.substr(at, take));
          at += take;
          if (line_.size() > kMaxChunkLine) return Bad;
          if (e == std::string_view::npos) return More;
          if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return Bad;
          line_.resize(line_.size() - 2);
          if (auto r = lineDone(); r != More) return r;
          line_.clear();
          break;
        }
        case Data: {
          size_t take = std::min(left_, in.size() - at);
          if (body.size() < kMaxBody) body.append(in.substr(at, std::min(take, kMaxBody - body.size())));
          left_ -= take;
          at += take;
          if (left_ == 0) st_ = DataEnd;
          break;
        }
      }
    }
    return More;
  }

 private:
  enum State { SizeLine, Data, DataEnd, Trailer };

  Result lineDone() {
    if (st_ == DataEnd) {  // the line break behind a chunk's data
      if (!line_.empty()) return Bad;
      st_ = SizeLine;
      return More;
    }
    if (st_ == Trailer) return line_.empty() ? Done : More;
    // The size in hex, maybe followed by extensions after ';'.
    std::string_view v(line_);
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 15) return Bad;
    size_t n = 0;
    for (char c : v) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Bad;
      n = n * 16 + static_cast<size_t>(d);
    }
    left_ = n;
    st_ = n == 0 ? Trailer : Data;
    return More;
  }

  State st_ = SizeLine;
  std::string line_;
  size_t left_ = 0;
};

namespace {

// The parts of a request's header that the intake looks at.
struct Header {
  std::string_view line;    // the request line
  std::string_view method;
  std::string_view target;  // empty without one
  bool hasTarget = false;   // a space follows the method
  int lengths = 0, encodings = 0;  // Content-Length and Transfer-Encoding fields
  size_t length = 0;
  bool badLength = false, chunked = false, expectContinue = false, badExpect = false;
  std::string xToken;
  std::string fields;  // every other field, for the router
};

// Splits the request line: method, target and the rest.
void readRequestLine(std::string_view head, Header& h) {
  h.line = head.substr(0, head.find("\r\n"));
  size_t pathAt = h.line.find(' ');
  h.method = h.line.substr(0, pathAt);
  h.hasTarget = pathAt != std::string_view::npos;
  h.target = h.hasTarget ? h.line.substr(pathAt + 1) : std::string_view();
  h.target = h.target.substr(0, h.target.find(' '));
}

// A Content-Length field: digits only, within reason.
void readLength(std::string_view value, Header& h) {
  ++h.lengths;
  h.length = 0;
  if (value.empty()) h.badLength = true;
  for (char c : value) {
    if (c < '0' || c > '9' || h.length > (size_t(1) << 40)) {
      h.badLength = true;
      return;
    }
    h.length = h.length * 10 + static_cast<size_t>(c - '0');
  }
}

// The fields after the request line; those about the body's framing are
// taken apart, the others kept for the router.
void readFields(std::string_view head, Header& h) {
  for (size_t at = h.line.size() + 2; at < head.size();) {
    size_t e = head.find("\r\n", at);
    std::string_view field = head.substr(at, e - at);
    at = e + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (caseEqual(name, "Content-Length")) {
      readLength(value, h);
    } else if (caseEqual(name, "Transfer-Encoding")) {
      ++h.encodings;
      h.chunked = caseEqual(value, "chunked");
    } else if (caseEqual(name, "Expect")) {
      if (caseEqual(value, "100-continue")) {
        h.expectContinue = true;
      } else {
        h.badExpect = true;
      }
    } else {
      if (caseEqual(name, "X-Token")) h.xToken = value;
      h.fields.append(field).append("\r\n");
    }
  }
}

// The answer the intake gives at once, or 0 to go on.
int refusal(const Header& h, const std::string& token) {
  // The API answers only with its token: checked before any body is read.
  if (h.target.starts_with("/api/") && !detail::tokenEqual(h.xToken, token)) return 403;
  // Framing that is not plainly one body, or a body we cannot read.
  if (h.lengths > 1 || h.badLength || (h.lengths && h.encodings) || h.encodings > 1 || (h.encodings && !h.chunked))
    return 400;
  if (h.badExpect) return 417;
  return 0;
}

// The request line the router gets. It answers only its own few methods;
// every other one is handled as GET (which reads no body) with the method
// remembered for the API.
std::string routerLine(const Header& h, Pending& p) {
  std::string m(h.method);
  std::string requestLine(h.line);
  if (m != "GET" && m != "HEAD" && m != "POST" && !m.empty() && h.hasTarget &&
      m.find_first_of("\t") == std::string::npos) {
    requestLine.replace(0, m.size(), "GET");
    p.method = m;
  }
  return requestLine;
}

}  // namespace

Verdict headerReady(Pending& p, size_t end, const std::string& token) {
  std::string_view head(p.buf.data(), end + 2);
  Header h;
  readRequestLine(head, h);
  readFields(head, h);
  if (int status = refusal(h, token)) return {status};

  p.head = routerLine(h, p) + "\r\n" + h.fields;
  p.haveHead = true;
  p.chunked = h.chunked;
  if (h.chunked) p.chunks = std::make_shared<Dechunker>();
  p.left = h.chunked ? 0 : h.length;
  const bool bodyComes = h.chunked || h.length > 0;
  return {0, h.expectContinue && bodyComes};
}

std::optional<bool> takeBody(Pending& p, std::string_view in) {
  if (p.chunked) {
    switch (p.chunks->Feed(in, p.body)) {
      case Dechunker::More: return std::nullopt;
      case Dechunker::Done: return true;
      case Dechunker::Bad: return false;
    }
  }
  size_t take = std::min(p.left, in.size());
  if (p.body.size() < kMaxBody) p.body.append(in.substr(0, std::min(take, kMaxBody - p.body.size())));
  p.left -= take;
  if (p.left > 0) return std::nullopt;
  return true;
}

}  // namespace ui::http
