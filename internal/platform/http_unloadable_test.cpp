// The HTTPS client of a program built to load a libcurl that this machine
// does not have: every request fails as one without an answer, with the
// reason, and the loader runs once however many requests ask at once.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(HTTPWithoutLibcurl, RequestsFailAsNoResponseWithTheReasonOnce) {
  ::testing::internal::CaptureStderr();
  std::vector<HTTPResult> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results)
      threads.emplace_back([&r] {
        r = HTTPPost(base::Context::Background(), "https://127.0.0.1:1/remote/api.php",
                     {{"Content-Type", "application/json"}}, "{}", 1024);
      });
  }
  HTTPResult again = HTTPPost(base::Context::Background(), "http://[::1", {}, "", 1024);
  std::string err = ::testing::internal::GetCapturedStderr();

  results.push_back(again);  // even a URL that libcurl would refuse: nothing is there to parse it
  for (const auto& r : results) {
    EXPECT_EQ(r.failure, HTTPFailure::NoResponse);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(KUNDE_CURL_LIBRARY), std::string::npos) << r.err.message();
    EXPECT_EQ(r.resp.status, 0);
    EXPECT_TRUE(r.resp.body.empty());
  }
  EXPECT_EQ(err.rfind("HTTPS nicht verfügbar: ", 0), 0u) << err;
  EXPECT_NE(err.find(KUNDE_CURL_LIBRARY), std::string::npos) << err;
  EXPECT_EQ(err.find("HTTPS nicht verfügbar", 1), std::string::npos) << "said once: " << err;
}

}  // namespace
}  // namespace platform
