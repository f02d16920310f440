/*
 * Runs HoleSchluessel against a loopback HTTP server whose status, body and delay each test sets,
 * and which records the body and two headers of the last request. The tests cover the exact
 * request, a table of answers with the key or message each gives, the prefix check, a port nobody
 * listens on, an unusable URL and cancellation during a slow reply.
 */
#include "kunde/schluessel.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace kunde {
namespace {

// Compared with EXPECT_EQ, so this must match the sentence in schluessel.cpp byte for byte.
const std::string kUnexpected =
    "Die Website hat unerwartet geantwortet. Bitte später noch einmal versuchen oder Quazeno® anrufen.";
const std::string kNoAccess = "Kein Zugang für diesen Auftrag. Bitte Quazeno® anrufen.";

// A key service on loopback that answers every request with status and body.
class FakeKeyService {
 public:
  FakeKeyService() {
    // The handler runs on the server's thread while the test thread calls answer and the
    // last-request getters, so it copies both ways under mu_.
    srv_.Post("/remote/api.php", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lk(mu_);
        lastBody_ = req.body;
        lastType_ = req.get_header_value("Content-Type");
        lastAgent_ = req.get_header_value("User-Agent");
        reply = reply_;
      }
      // The sleep runs outside the lock, so the test thread can still read the last request or set
      // a new answer meanwhile.
      if (reply.delay.count()) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // Binding before the thread starts makes url() valid at once; the wait for is_running keeps
    // the first request from reaching a server that is not yet listening.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeKeyService() {
    // stop makes listen_after_bind return; without it, join would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/remote/api.php"; }

  // The answer to the next requests. The server's thread reads it, so it
  // changes only under the lock.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  void answer(Reply r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }
  // What the last request carried.
  std::string lastBody() { return locked(lastBody_); }
  std::string lastType() { return locked(lastType_); }
  std::string lastAgent() { return locked(lastAgent_); }

 private:
  std::string locked(const std::string& s) {
    std::lock_guard lk(mu_);
    return s;
  }
  std::mutex mu_;
  Reply reply_;
  std::string lastBody_, lastType_, lastAgent_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The fixed prefix "tskey-" lets the table test the prefix rule; the default code is the one the
// request body carries.
base::Result<std::string> ask(const std::string& url, const std::string& code = "123456") {
  return HoleSchluessel(base::Context::Background(), url, code, "tskey-");
}

TEST(HoleSchluessel, SendsTheRequestAndReturnsTheKeyUnchanged) {
  FakeKeyService ks;
  // The key's trailing space must survive, and the text after the JSON value must be ignored.
  ks.answer({.body = R"({"ok":true,"key":"tskey-auth-k1 "} trailing text is ignored)"});
  auto r = ask(ks.url(), "12a");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "tskey-auth-k1 ");
  EXPECT_EQ(ks.lastBody(), R"({"aktion":"schluessel","code":"12a"})");
  EXPECT_EQ(ks.lastType(), "application/json");
  EXPECT_EQ(ks.lastAgent(), "Quazeno Remote");
}

TEST(HoleSchluessel, AnswerTable) {
  FakeKeyService ks;
  struct Case {
    int status;
    std::string body;
    std::string want;  // key, or the error's message
    bool ok;
  };
  // The pad of 70000 bytes makes the body larger than the 65536-byte limit given to HTTPPost, and
  // the case expects the unexpected-answer sentence.
  std::string big = R"({"ok":true,"key":"tskey-x","pad":")" + std::string(70000, 'a') + "\"}";
  for (const auto& c : std::vector<Case>{
           {403, R"({"ok":false,"fehler":"Dieser Auftrag ist abgeschlossen."})", "Dieser Auftrag ist abgeschlossen.", false},
           {500, "<html><body>Fehler</body></html>", kUnexpected, false},
           {500, R"({"ok":true,"key":"tskey-abcdef"})", "tskey-abcdef", true},
           {200, "null", kNoAccess, false},
           {200, "", kUnexpected, false},
           {200, R"({"ok":"yes","key":"tskey-abcdef"})", kUnexpected, false},
           {200, R"([{"ok":true}])", kUnexpected, false},
           {200, R"({"ok":true,"key":""})", kNoAccess, false},
           {200, R"({"ok":true,"key":"tskey"})", kNoAccess, false},
           {200, R"({"ok":true,"key":"TSKEY-abcdef","fehler":"Bitte anrufen."})", "Bitte anrufen.", false},
           {200, R"({"ok":false,"key":"tskey-abcdef"})", kNoAccess, false},
           {200, R"({"ok":true,"key":"tskey-abc)", kUnexpected, false},
           {200, big, kUnexpected, false},
       }) {
    ks.answer({.status = c.status, .body = c.body});
    auto r = ask(ks.url());
    // The body's first 60 bytes name the failing case without printing the whole 70000-byte
    // answer.
    EXPECT_EQ(!r.err, c.ok) << c.body.substr(0, 60);
    EXPECT_EQ(r.err ? r.err.message() : r.value, c.want) << c.body.substr(0, 60);
  }
}

// A service with its own control server sets its keys' prefix in the build.
TEST(HoleSchluessel, TakesOnlyKeysWithThePrefix) {
  FakeKeyService ks;
  for (const auto& [key, ok] : std::vector<std::pair<std::string, bool>>{
           {"hskey-auth-abc", true}, {"tskey-auth-abc", false}, {"hskey", false}}) {
    ks.answer({.body = R"({"ok":true,"key":")" + key + R"("})"});
    auto r = HoleSchluessel(base::Context::Background(), ks.url(), "123456", "hskey-");
    EXPECT_EQ(r.err ? r.err.message() : r.value, ok ? key : kNoAccess) << key;
  }
}

TEST(HoleSchluessel, NoResponseGivesTheNoConnectionMessage) {
  uint16_t closedPort = testing::freePort();  // bound once, closed again: nobody listens
  auto r = ask("http://127.0.0.1:" + std::to_string(closedPort) + "/remote/api.php");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Keine Verbindung zu ", 0), 0u);
  EXPECT_NE(r.err.message().find(". Bitte prüfen Sie die Internetverbindung des Laptops."), std::string::npos);
  // The no-connection sentence names the built-in domain, so the loopback address must not appear
  // in it.
  EXPECT_EQ(r.err.message().find("127.0.0.1"), std::string::npos) << "the domain is fixed, not the URL's";
}

TEST(HoleSchluessel, UnusableURLGivesThePlatformError) {
  // The URL's bracket is never closed. Such a URL does not end in the no-connection path, so the
  // message is the platform's own error.
  auto r = ask("http://[::1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().find("Keine Verbindung"), std::string::npos);
}

TEST(HoleSchluessel, CancellationEndsTheRequest) {
  FakeKeyService ks;
  // The reply takes 3000 ms and the cancel comes after 200 ms. The cancelled request ends in the
  // no-connection sentence, long before the reply.
  ks.answer({.body = R"({"ok":true,"key":"tskey-late"})", .delay = std::chrono::milliseconds(3000)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  auto r = HoleSchluessel(ctx, ks.url(), "123456", "tskey-");
  // The thread is joined before the checks, so it cannot outlive ctx or the test.
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("Keine Verbindung zu ", 0), 0u);
}

}  // namespace
}  // namespace kunde
