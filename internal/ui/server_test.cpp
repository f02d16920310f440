// The local UI server over real HTTP on loopback.
#include "ui/assets.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <set>
#include <vector>

namespace ui {
namespace {

constexpr char kNotFound[] = "404 page not found\n";

struct Fixture {
  Server srv;
  int port = 0;
  std::atomic<int> actionCalls{0};

  Fixture() {
    Actions actions{
        {"echo",
         [this](const Fields& req) -> base::Result<JSON> {
           ++actionCalls;
           JSON j = JSON::object();
           for (auto& [k, v] : req) j[k] = v;
           return j;
         }},
        {"fail", [](const Fields&) -> base::Result<JSON> { return base::Error("Das ging schief – „leider“."); }},
    };
    auto r = Start("kunde.html", [] { return JSON{{"code", "123456"}, {"netz", true}, {"odd", "a\xff" "b"}}; },
                   actions);
    EXPECT_FALSE(r.err) << r.err.message();
    srv = r.value;
    std::smatch m;
    std::regex re(R"(^http://127\.0\.0\.1:(\d+)/\?t=[0-9a-f]{32}$)");
    EXPECT_TRUE(std::regex_match(srv.URL, m, re)) << srv.URL;
    port = std::stoi(m[1]);
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port); }
  std::string upperToken() {
    std::string t = srv.token;
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }
  std::string changedToken() {
    std::string t = srv.token;
    t[7] = t[7] == '0' ? '1' : '0';
    return t;
  }
};

TEST(Server, PageNeedsExactPathAndToken) {
  Fixture f;
  auto c = f.client();
  const std::string upper = f.upperToken();
  ASSERT_NE(upper, f.srv.token) << "token without letters; run again";
  for (std::string path : std::vector<std::string>{"/", "/?t=", "/?t=" + f.changedToken(), "/?t=" + upper,
                           "/?t=" + f.srv.token + "0", "/index.html?t=" + f.srv.token, "/kunde.html?t=" + f.srv.token,
                           "/api?t=" + f.srv.token}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, kNotFound) << path;
  }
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
  for (const char* path : {"/assets/", "/assets/nope.png", "/assets/../assets/logo.png", "/assets/icon.png"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST(Server, LogoIs720By304WithAlpha) {
  std::string_view png = FindAsset("logo.png")->data;
  ASSERT_GT(png.size(), 33u);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 720u);
  EXPECT_EQ(be32(20), 304u);
  EXPECT_EQ(uint8_t(png[25]), 6) << "colour type RGBA";
}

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
  EXPECT_EQ(f.actionCalls, 0);
}

TEST(Server, StatusAnyMethodCompactJSON) {
  Fixture f;
  auto c = f.client();
  httplib::Headers h{{"X-Token", f.srv.token}};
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
  auto bad = c.Post("/api/fail", h, "{}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(bad->body, "{\"fehler\":\"Das ging schief – „leider“.\"}\n");

  int before = f.actionCalls;
  struct NotFound {
    const char* method;
    const char* path;
  } nf[] = {{"GET", "/api/echo"}, {"PUT", "/api/echo"}, {"DELETE", "/api/echo"}, {"POST", "/api/Echo"},
            {"POST", "/api/echo/"}, {"POST", "/api/ echo"}, {"POST", "/api/unknown"}, {"GET", "/api/"}};
  for (auto& tc : nf) {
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

TEST(Server, TokenEqual) {
  EXPECT_TRUE(detail::tokenEqual("abc", "abc"));
  EXPECT_FALSE(detail::tokenEqual("abc", "abd"));
  EXPECT_FALSE(detail::tokenEqual("abc", "ab"));
  EXPECT_FALSE(detail::tokenEqual("", "a"));
}

}  // namespace
}  // namespace ui
