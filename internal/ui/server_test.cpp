// The local UI server over real HTTP on loopback.
#include "ui/assets.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <set>
#include <vector>

namespace ui {
namespace {

// The exact body every not-found answer must carry, compared byte for byte in several tests, so a
// page that merely looks absent and a refused token give the same text.
constexpr char kNotFound[] = "404 page not found\n";

// Each test builds its own server with its own token and port. Servers are never stopped, so every
// Fixture leaves one running until the test program ends.
struct Fixture {
  Server srv;
  int port = 0;
  // Counts runs of the echo action only. Atomic because the action runs on a server worker thread
  // while the test thread reads it.
  std::atomic<int> actionCalls{0};

  Fixture() {
    // echo hands back every field it was given as a JSON member, so an answer shows exactly which
    // fields reached the action. fail always returns an error, to check the error answer.
    Actions actions{
        {"echo",
         [this](const Fields& req) -> base::Result<JSON> {
           // Counted before the answer is built, so every call that reaches echo is seen, whatever
           // it returns.
           ++actionCalls;
           JSON j = JSON::object();
           for (auto& [k, v] : req) j[k] = v;
           return j;
         }},
        {"fail", [](const Fields&) -> base::Result<JSON> { return base::Error("Das ging schief – „leider“."); }},
    };
    // The status includes a string with a byte that is not valid UTF-8. The literal is split
    // because a hex escape swallows any following hex digit, and "b" is one.
    auto r = Start("kunde.html", [] { return JSON{{"code", "123456"}, {"netz", true}, {"odd", "a\xff" "b"}}; },
                   actions);
    // If the URL does not match, m[1] is empty and std::stoi throws, which ends the test instead
    // of going on with port 0.
    EXPECT_FALSE(r.err) << r.err.message();
    srv = r.value;
    std::smatch m;
    // Loopback, a port, and the token as exactly 32 lowercase hex digits. Upper-case letters or
    // another length fail the match.
    std::regex re(R"(^http://127\.0\.0\.1:(\d+)/\?t=[0-9a-f]{32}$)");
    EXPECT_TRUE(std::regex_match(srv.URL, m, re)) << srv.URL;
    port = std::stoi(m[1]);
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port); }
  // The token with its letters upper-cased. It differs from the real one only if the token has a
  // letter, which the page test checks first.
  std::string upperToken() {
    std::string t = srv.token;
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }
  // Same length, one character different: index 7 becomes '1' if it was '0', and '0' otherwise.
  // For example, 'a' turns into '0'. This proves the comparison looks at content, not just length.
  std::string changedToken() {
    std::string t = srv.token;
    t[7] = t[7] == '0' ? '1' : '0';
    return t;
  }
};

// Near misses all get the same 404 body: no token, an empty, changed, upper-cased or
// one-character-longer token, and other paths carrying the right token. Only "/" with the exact
// token serves the page.
TEST(Server, PageNeedsExactPathAndToken) {
  Fixture f;
  auto c = f.client();
  const std::string upper = f.upperToken();
  // A token of 32 hex digits has no letter with chance 0.625^32, about 3 in ten million. Then
  // upper-casing changes nothing and the check would be meaningless.
  ASSERT_NE(upper, f.srv.token) << "token without letters; run again";
  for (std::string path : std::vector<std::string>{"/", "/?t=", "/?t=" + f.changedToken(), "/?t=" + upper,
                           "/?t=" + f.srv.token + "0", "/index.html?t=" + f.srv.token, "/kunde.html?t=" + f.srv.token,
                           "/api?t=" + f.srv.token}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, kNotFound) << path;
  }
  // The path is cut from the URL Start returned, so the exact link a browser would open is what
  // gets checked.
  auto r = c.Get(f.srv.URL.substr(f.srv.URL.find("/?t=")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, FindAsset("kunde.html")->data);
  // Any method reaches the page.
  auto p = c.Post("/?t=" + f.srv.token, "", "text/plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
}

// Assets need no token. Each one is checked for its content type and for a marker that must occur
// in its bytes.
TEST(Server, AssetsWithoutToken) {
  Fixture f;
  auto c = f.client();
  struct Case {
    const char* name;
    const char* type;
    std::string_view mustContain;
  } cases[] = {
      {"logo.png", "image/png", "\x89PNG\r\n"},
      {"kunde.html", "text/html; charset=utf-8", "<svg id=\"qr\""},
      {"werkstatt.html", "text/html; charset=utf-8", "QZRKEY01"},
      {"InterVariable-latin.woff2", "font/woff2", "wOF2"},
      {"Inter-LICENSE.txt", "text/plain; charset=utf-8", "SIL OPEN FONT LICENSE"},
  };
  for (auto& tc : cases) {
    auto r = c.Get(std::string("/assets/") + tc.name);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), tc.type) << tc.name;
    EXPECT_NE(r->body.find(tc.mustContain), std::string::npos) << tc.name;
  }
  // No token is involved here. The directory itself, an unknown name, a path with ".." that would
  // lead back to logo.png, and a name that is not an asset are all refused.
  for (const char* path : {"/assets/", "/assets/nope.png", "/assets/../assets/logo.png", "/assets/icon.png"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

// Reads the PNG header at the fixed offsets of the format: the chunk type at bytes 12–15, width at
// 16, height at 20, colour type at 25. 33 bytes cover the signature and the whole first chunk.
TEST(Server, LogoIs720By304WithAlpha) {
  std::string_view png = FindAsset("logo.png")->data;
  ASSERT_GT(png.size(), 33u);
  // Big-endian: the first byte is most significant. Each char goes through uint8_t first, so bytes
  // of 0x80 and above are not sign-extended.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 720u);
  EXPECT_EQ(be32(20), 304u);
  EXPECT_EQ(uint8_t(png[25]), 6) << "colour type RGBA";
}

// A version-6 QR code has 17 + 4 × 6 = 41 modules a side. Two quiet modules on each side give the
// 45 × 45 viewBox.
TEST(Server, QRCodeIsVersion6Drawing) {
  std::string html(FindAsset("kunde.html")->data);
  auto at = html.find("<svg id=\"qr\"");
  ASSERT_NE(at, std::string::npos);
  std::string svg = html.substr(at, html.find("</svg>", at) - at);
  EXPECT_NE(svg.find("viewBox=\"0 0 45 45\""), std::string::npos) << "41 modules + 2 × 2 quiet";
  EXPECT_NE(svg.find("width=\"104\""), std::string::npos);
  EXPECT_EQ(html.find("{{"), std::string::npos) << "placeholder left in the page";
  EXPECT_NE(html.find(KUNDE_SUPPORT_PHONE), std::string::npos);
}

// Every wrong form of the token, on a known action, an unknown API path and the status path, by
// GET and by POST, gets 403 "nein". An unknown path gets 403, not 404, so the token is checked
// before routing.
TEST(Server, APITokenCheck) {
  Fixture f;
  auto c = f.client();
  for (std::string tok : std::vector<std::string>{"", f.changedToken(), f.upperToken(), f.srv.token + "0"}) {
    httplib::Headers h;
    if (!tok.empty()) h.emplace("X-Token", tok);
    for (const char* path : {"/api/status", "/api/echo", "/api/nothing"}) {
      auto g = c.Get(path, h);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->status, 403) << path << " token=" << tok;
      EXPECT_EQ(g->body, "nein\n");
      auto p = c.Post(path, h, "{\"a\":\"b\"}", "application/json");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->status, 403) << path;
    }
  }
  // No refused request ran the action.
  EXPECT_EQ(f.actionCalls, 0);
}

// Status ignores method and body. The answer is one compact line ending in a newline, and the
// invalid byte comes out as the UTF-8 bytes of U+FFFD.
TEST(Server, StatusAnyMethodCompactJSON) {
  Fixture f;
  auto c = f.client();
  httplib::Headers h{{"X-Token", f.srv.token}};
  // "-" marks the GET case. The other two POST an empty and a non-empty body.
  for (std::string body : {"-", "", "{\"x\":\"y\"}"}) {
    auto r = body == "-" ? c.Get("/api/status", h) : c.Post("/api/status", h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // Invalid UTF-8 from the provider is replaced, not a failed answer.
    EXPECT_EQ(r->body, "{\"code\":\"123456\",\"netz\":true,\"odd\":\"a\xef\xbf\xbd" "b\"}\n");
  }
}

// Only the string members of a top-level JSON object reach an action: the number 5 is dropped.
// Anything else gives no fields, and text after the first object is ignored. Members come out in
// key order, not in the order sent. The 70000-character text is expected to leave no fields, like
// an object cut short.
TEST(Server, Actions) {
  Fixture f;
  auto c = f.client();
  httplib::Headers h{{"X-Token", f.srv.token}};
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty body", "", "{}\n"},
      {"text members", R"({"text":"Hallo <b>du</b>","n":5,"code":"123456"})",
       "{\"code\":\"123456\",\"text\":\"Hallo <b>du</b>\"}\n"},
      {"not JSON", "code=123456", "{}\n"},
      {"array", R"(["a"])", "{}\n"},
      {"text behind the object", R"({"text":"hallo"} x)", "{\"text\":\"hallo\"}\n"},
      {"a second object behind the first", R"({"text":"eins"}{"text":"zwei"})", "{\"text\":\"eins\"}\n"},
      {"object cut short", R"({"text":"hallo","code":)", "{}\n"},
      {"oversized", "{\"text\":\"" + std::string(70000, 'x') + "\"}", "{}\n"},
  };
  for (auto& tc : cases) {
    auto r = c.Post("/api/echo", h, tc.body, "application/json");
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->status, 200) << tc.what;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << tc.what;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << tc.what;
    EXPECT_EQ(r->body, tc.want) << tc.what;
  }
  // A failing action gives 400, with the error text unchanged, including non-ASCII quotes, in a
  // JSON member named "fehler".
  auto bad = c.Post("/api/fail", h, "{}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(bad->body, "{\"fehler\":\"Das ging schief – „leider“.\"}\n");

  // A wrong method, a different case, a trailing slash, a space or an unknown name each get the
  // plain 404. The action count must not move.
  int before = f.actionCalls;
  struct NotFound {
    const char* method;
    const char* path;
  } nf[] = {{"GET", "/api/echo"}, {"PUT", "/api/echo"}, {"DELETE", "/api/echo"}, {"POST", "/api/Echo"},
            {"POST", "/api/echo/"}, {"POST", "/api/ echo"}, {"POST", "/api/unknown"}, {"GET", "/api/"}};
  for (auto& tc : nf) {
    // Built by hand so that any method string can be sent, not only those with a client helper.
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    req.headers = h;
    auto r = c.send(req);
    ASSERT_TRUE(r) << tc.method << " " << tc.path;
    EXPECT_EQ(r->status, 404) << tc.method << " " << tc.path;
    EXPECT_EQ(r->body, kNotFound) << tc.method << " " << tc.path;
  }
  EXPECT_EQ(f.actionCalls, before);
}

// Three starts give three different tokens and URLs. A page that is not an asset makes Start fail
// instead of serving nothing.
TEST(Server, EveryStartHasItsOwnToken) {
  std::set<std::string> tokens, urls;
  for (int i = 0; i < 3; ++i) {
    auto r = Start("kunde.html", [] { return JSON::object(); }, {});
    ASSERT_FALSE(r.err);
    tokens.insert(r.value.token);
    urls.insert(r.value.URL);
  }
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(urls.size(), 3u);
  EXPECT_TRUE(Start("nope.html", [] { return JSON::object(); }, {}).err);
}

// True only for equal content. Unequal lengths, including empty against one character, are false.
TEST(Server, TokenEqual) {
  EXPECT_TRUE(detail::tokenEqual("abc", "abc"));
  EXPECT_FALSE(detail::tokenEqual("abc", "abd"));
  EXPECT_FALSE(detail::tokenEqual("abc", "ab"));
  EXPECT_FALSE(detail::tokenEqual("", "a"));
}

// One request on its own connection, written as given; the whole answer, read
// until the server closes (or 5 s pass).
int connectTo(int port) {
  // Blocking TCP socket to loopback, or -1 if it could not be created or connected. Close-on-exec
  // keeps these sockets from a child process started by the program.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

std::string rawExchange(int port, const std::string& request) {
  int s = connectTo(port);
  if (s < 0) return "";
  // With a 5 s receive timeout, recv fails after 5 s of silence. A server that never answers
  // yields what came so far, possibly "", instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char b[4096];
  // Reads until the server closes (0) or an error or the timeout (below 0).
  for (ssize_t n; (n = ::recv(s, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
  ::close(s);
  return out;
}

// "HTTP/1.1 200" is 12 characters and the code starts at index 9. atoi stops at the following
// space. No answer, or a malformed one, gives 0.
int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Everything after the first blank line, or "" if the header never ended.
std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Requests that the HTTP library alone would answer otherwise: a POST without
// a length (an empty body) and methods it does not know. Each gets the API's
// own answer, and only a successful POST runs the action.
TEST(Server, EveryRequestGetsTheAPIAnswer) {
  // The first two cases are POSTs without a length, which carry an empty body, so echo gets no
  // fields. An unknown method with the token still reaches status. Without a token even PROPFIND
  // and TRACE get 403.
  Fixture f;
  const std::string tok = "X-Token: " + f.srv.token + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;  // "*": not compared
  } cases[] = {
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n", 200, "{}\n"},
      {"POST /api/echo HTTP/1.0\r\n" + tok + "\r\n", 200, "{}\n"},
      {"POST /api/fail HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n", 400, "{\"fehler\":\"Das ging schief – „leider“.\"}\n"},
      {"FOO /api/status HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n", 200, "*"},
      {"PROPFIND /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 403, "nein\n"},
      {"TRACE /api/echo HTTP/1.1\r\nHost: x\r\n\r\n", 403, "nein\n"},
      {"TRACE /api/echo HTTP/1.1\r\nHost: x\r\n" + tok + "\r\n", 404, kNotFound},
      {"PUT /api/echo HTTP/1.1\r\nHost: x\r\n" + tok + "Content-Length: 2\r\n\r\n{}", 404, kNotFound},
      {"FOO /api/echo HTTP/1.1\r\nHost: x\r\n" + tok + "Content-Length: 2\r\n\r\n{}", 404, kNotFound},
      {"FOO /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, kNotFound},
      {"FOO /?t=" + f.srv.token + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, std::string(FindAsset("kunde.html")->data)},
  };
  for (auto& tc : cases) {
    // The request line, used to label failures.
    std::string what = tc.request.substr(0, tc.request.find('\r'));
    std::string answer = rawExchange(f.port, tc.request);
    EXPECT_EQ(statusOf(answer), tc.status) << what << "\n" << answer;
    if (tc.body != "*") {
      EXPECT_EQ(bodyOf(answer), tc.body) << what;
    }
  }
  // The fail action is not counted, so only the two echo POSTs remain.
  EXPECT_EQ(f.actionCalls, 2) << "the two successful POSTs of echo, nothing else";
}

// Idle connections and senders that dribble one byte a second (of the header,
// or of a long body after a whole header) hold no worker: the page's status
// calls keep being answered while they stay open, and no action runs.
TEST(Server, PageAnswersWhileLocalConnectionsHang) {
  // 500 idle, 32 slow and 48 stalled connections, plus 6 status calls, make 586. That stays below
  // kMaxWaiting (1024), so none is dropped to make room. The test takes about 3.5 s, well inside
  // kWaitLimit (20 s), so none expires either.
  Fixture f;
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int s = connectTo(f.port);
    ASSERT_GE(s, 0) << "connection " << i;
    idle.push_back(s);
  }
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: x\r\nX-Token: " + f.srv.token + "\r\n";
  struct Slow {
    int sock;
    std::string rest;  // sent one byte a second
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 32; ++i) {
    int s = connectTo(f.port);
    ASSERT_GE(s, 0);
    // The first 16 send even the header one byte a second. The other 16 send a whole header, then
    // dribble a 100000-byte body that cannot finish in time.
    if (i < 16) {
      slow.push_back({s, head + "Content-Length: 2\r\n\r\n{}"});
    } else {
      std::string h = head + "Content-Length: 100000\r\n\r\n";
      ::send(s, h.data(), h.size(), MSG_NOSIGNAL);
      slow.push_back({s, std::string(100000, ' ')});
    }
  }
  // Bodies of unknown length that never come, with the token and without,
  // and a client that waits for the go-ahead and then sends nothing.
  std::vector<int> held;
  for (int i = 0; i < 48; ++i) {
    int s = connectTo(f.port);
    ASSERT_GE(s, 0);
    // Cases cycle by i % 3: chunked without a token; chunked with the token and only 2 of a 5-byte
    // chunk; and a token with Expect: 100-continue, after which no body is sent.
    std::string h = i % 3 == 0   ? "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    : i % 3 == 1 ? head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{}"
                                 : head + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    ::send(s, h.data(), h.size(), MSG_NOSIGNAL);
    held.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (size_t at = 0; !stop; ++at) {
      // One byte per slow connection per pass. The modulo keeps the index inside rest however long
      // the loop runs.
      for (auto& c : slow) ::send(c.sock, &c.rest[at % c.rest.size()], 1, MSG_NOSIGNAL);
      // Sleeps in 100 ms steps so that stop is seen within a tenth of a second rather than a whole
      // second.
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a byte or two sent by each
  httplib::Client c("127.0.0.1", f.port);
  // A status call stuck behind the hanging connections fails after 3 s instead of waiting, so
  // answered counts only prompt answers.
  c.set_connection_timeout(3);
  c.set_read_timeout(3);
  httplib::Headers h{{"X-Token", f.srv.token}};
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = c.Get("/api/status", h);
    if (r && r->status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop = true;
  dribble.join();
  for (auto& c : slow) ::close(c.sock);
  for (int s : idle) ::close(s);
  for (int s : held) ::close(s);
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(f.actionCalls, 0) << "no slow request was complete";
}

// The token and the body's framing are checked as soon as the header is in:
// a refused request is answered at once, before any body is read (rawExchange
// gives up after 5 s), and chunks that come whole are joined for the action.
TEST(Server, FramingAndTokenAreCheckedBeforeTheBody) {
  // Without a token the answer is 403 even where the framing is also bad, so the token is checked
  // first. With the token, bad framing gives 400 with an empty body, and an unknown expectation
  // gives 417.
  Fixture f;
  const std::string post = "POST /api/echo HTTP/1.1\r\nHost: x\r\n";
  const std::string tok = "X-Token: " + f.srv.token + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"chunked, no token, no body", post + "Transfer-Encoding: chunked\r\n\r\n", 403, "nein\n"},
      {"go-ahead asked, no token", post + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", 403, "nein\n"},
      {"negative length", post + tok + "Content-Length: -1\r\n\r\n", 400, ""},
      {"negative length, no token", post + "Content-Length: -1\r\n\r\n", 403, "nein\n"},
      {"empty length", post + tok + "Content-Length: \r\n\r\n", 400, ""},
      {"two lengths", post + tok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", 400, ""},
      {"length and chunks", post + tok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400, ""},
      {"unknown coding", post + tok + "Transfer-Encoding: gzip\r\n\r\n", 400, ""},
      {"bad chunk size", post + tok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"chunk without its line break", post + tok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}X\r\n", 400, ""},
      {"other expectation", post + tok + "Content-Length: 2\r\nExpect: magic\r\n\r\n", 417, ""},
      {"chunks with the header", post + tok + "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"a\":\"\r\n3\r\nb\"}\r\n0\r\n\r\n",
       200, "{\"a\":\"b\"}\n"},
      {"chunks with extensions and a trailer",
       post + tok + "Transfer-Encoding: Chunked\r\n\r\nB;x=1\r\n{\"a\":\"xyz\"}\r\n0\r\nT: 1\r\n\r\n", 200,
       "{\"a\":\"xyz\"}\n"},
  };
  for (auto& tc : cases) {
    std::string answer = rawExchange(f.port, tc.request);
    EXPECT_EQ(statusOf(answer), tc.status) << tc.name << "\n" << answer;
    EXPECT_EQ(bodyOf(answer), tc.body) << tc.name;
  }
  // Chunk sizes are hex: 6 and 3 join into {"a":"b"}, and B is 11, the length of {"a":"xyz"}. The
  // extension, the trailer and "Chunked" in mixed case are accepted.
  EXPECT_EQ(f.actionCalls, 2) << "only the two whole chunked requests";

  // A client that waits for the go-ahead gets it, sends its body, and gets
  // the action's answer.
  int s = connectTo(f.port);
  ASSERT_GE(s, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 9 is the length of {"a":"b"}, sent only after the go-ahead.
  std::string h = post + tok + "Content-Length: 9\r\nExpect: 100-continue\r\n\r\n";
  ::send(s, h.data(), h.size(), MSG_NOSIGNAL);
  std::string got;
  char b[4096];
  // Reads only up to the end of the interim answer. The final answer can only follow the body, so
  // got must be exactly the 100 line.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(s, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(s, "{\"a\":\"b\"}", 9, MSG_NOSIGNAL);
  got.clear();
  // The final answer, read until the server closes the connection.
  for (ssize_t n; (n = ::recv(s, b, sizeof b, 0)) > 0;) got.append(b, static_cast<size_t>(n));
  ::close(s);
  EXPECT_EQ(statusOf(got), 200) << got;
  EXPECT_EQ(bodyOf(got), "{\"a\":\"b\"}\n");
}

// A body longer than what an action gets: the first kMaxBody bytes count,
// the rest is read and dropped, and the answer comes on the same connection.
TEST(Server, LongBodyIsCutAndTheAnswerArrives) {
  Fixture f;
  std::string text(kMaxBody - 12, 'a');  // {"text":"…"} fills kMaxBody exactly
  // The 300000 spaces lie beyond what the action gets. They must still be read and dropped before
  // the answer arrives, and the kept part must hold the whole object so that the text comes back
  // entire.
  std::string body = "{\"text\":\"" + text + "\"}" + std::string(300000, ' ');
  std::string answer = rawExchange(f.port, "POST /api/echo HTTP/1.1\r\nHost: x\r\nX-Token: " + f.srv.token +
                                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(bodyOf(answer), "{\"text\":\"" + text + "\"}\n");
  EXPECT_EQ(f.actionCalls, 1);
}

// Started under the name "xdg-open" (the browser test links this program
// there), the test program is the browser: it writes the numbers of its open
// descriptors to the file named in UI_TEST_FDS and ends.
const bool kRecordingChild = [] {
  namespace fs = std::filesystem;
  // The first NUL-terminated string of the command line is the name this process was started
  // under.
  std::ifstream cmdline("/proc/self/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  // Closed before the listing so that its descriptor is not among those recorded.
  cmdline.close();
  const char* out = std::getenv("UI_TEST_FDS");
  if (fs::path(argv0).filename() != "xdg-open" || !out) return false;
  std::string listing;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    // Skips descriptors pointing into /proc, such as the one the directory iterator itself holds
    // open.
    if (ec || target.string().starts_with("/proc/")) continue;  // the listing's own
    listing += e.path().filename().string() + " " + target.string() + "\n";
  }
  // Written under a temporary name and renamed, so the parent, which polls for out to exist, never
  // reads a half-written list.
  std::string tmp = std::string(out) + ".tmp";
  std::ofstream(tmp) << listing;
  std::rename(tmp.c_str(), out);
  // The temporary ofstream was flushed and closed at the end of its statement. _Exit ends at once,
  // without running any test or static destructors.
  std::_Exit(0);
}();

// The browser gets standard input, output and error and nothing else of ours.
TEST(OpenBrowser, ChildInheritsOnlyStandardDescriptors) {
  namespace fs = std::filesystem;
  // In the parent the recording branch returned false. If this fails, the process is the child.
  ASSERT_FALSE(kRecordingChild);
  // One directory per process id, so parallel runs do not share files.
  fs::path dir = fs::temp_directory_path() / ("ui-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "fds.txt";
  // Putting dir first in PATH makes a lookup of xdg-open find this test binary.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "xdg-open");
  // Descriptors of ours that a careless start would hand on: the server's
  // listener, and a socket opened without close-on-exec on purpose.
  Fixture f;
  int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  // Restored right after the call, so that later tests see the old search path.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  ::setenv("UI_TEST_FDS", out.c_str(), 1);
  OpenBrowser(f.srv.URL);
  ::setenv("PATH", oldPath.c_str(), 1);
  // Waits up to 200 × 50 ms = 10 s for the child to write its list.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(plain);
  std::ifstream in(out);
  ASSERT_TRUE(in) << "the child did not run";
  std::vector<int> fds;
  std::string line, listing;
  while (std::getline(in, line)) {
    listing += line + "\n";
    fds.push_back(std::atoi(line.c_str()));
  }
  fs::remove_all(dir);
  std::sort(fds.begin(), fds.end());
  // Only standard input, output and error may appear. The listing is printed to show any extra
  // one.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << listing;
}

}  // namespace
}  // namespace ui
