// HTTPS client over libcurl. Cancellation: the progress callback looks at the
// context and aborts the transfer once it has ended.
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::ContextPtr* ctx;
  std::string* body;
  size_t limit;
  bool truncated = false;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->limit - t->body->size();
  if (len > room) {
    t->body->append(p, room);
    t->truncated = true;
    return 0;  // enough read: stop the transfer
  }
  t->body->append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx)->Done() ? 1 : 0;
}

}  // namespace

HTTPResult HTTPPost(const base::ContextPtr& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body, size_t bodyLimit) {
  globalInit();
  HTTPResult r;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    r.failure = HTTPFailure::BadRequest;
    r.err = base::Error("parse \"" + url + "\": " + curl_url_strerror(uc));
    return r;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // send the body at once, no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);

  Transfer t{&ctx, &r.resp.body, bodyLimit};
  curl_easy_setopt(h.get(), CURLOPT_CURLU, u.get());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h.get());
  r.resp.truncated = t.truncated;
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // we stopped reading on purpose
  if (rc != CURLE_OK) {
    r.failure = HTTPFailure::NoResponse;
    r.err = base::Error(curl_easy_strerror(rc));
    return r;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.resp.status);
  return r;
}

}  // namespace platform
