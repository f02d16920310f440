// HTTPS client over libcurl. Cancellation: the progress callback looks at the
// context and aborts the transfer once it has ended.
//
// libcurl, and the TLS, compression and login libraries it brings, are loaded
// at the first request only: most runs never ask the key service, and a
// headless run should not carry them. The library stays loaded for the rest
// of the process. If it cannot be loaded, every request fails as one that got
// no answer, and the reason is written once to stderr.
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#ifndef KUNDE_CURL_LIBRARY
#define KUNDE_CURL_LIBRARY "libcurl.so.4"
#endif

namespace platform {
namespace {

// The functions of libcurl in use, with the types of its own declarations.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

struct Loaded {
  Curl api{};
  bool ok = false;
  std::string why;  // when not ok
};

template <class F>
bool take(void* lib, const char* name, F& fn, std::string& why) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn) why = std::string(KUNDE_CURL_LIBRARY " has no ") + name;
  return fn != nullptr;
}

const Loaded& curl() {
  static std::once_flag once;
  static Loaded l;
  std::call_once(once, [] {
    void* lib = ::dlopen(KUNDE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      l.why = e ? e : KUNDE_CURL_LIBRARY ": cannot be loaded";
    } else {
      Curl& c = l.api;
      l.ok = take(lib, "curl_global_init", c.global_init, l.why) && take(lib, "curl_url", c.url, l.why) &&
             take(lib, "curl_url_cleanup", c.url_cleanup, l.why) && take(lib, "curl_url_set", c.url_set, l.why) &&
             take(lib, "curl_url_strerror", c.url_strerror, l.why) &&
             take(lib, "curl_easy_init", c.easy_init, l.why) &&
             take(lib, "curl_easy_cleanup", c.easy_cleanup, l.why) &&
             take(lib, "curl_easy_setopt", c.easy_setopt, l.why) &&
             take(lib, "curl_easy_perform", c.easy_perform, l.why) &&
             take(lib, "curl_easy_getinfo", c.easy_getinfo, l.why) &&
             take(lib, "curl_easy_strerror", c.easy_strerror, l.why) &&
             take(lib, "curl_slist_append", c.slist_append, l.why) &&
             take(lib, "curl_slist_free_all", c.slist_free_all, l.why);
      if (l.ok && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.ok = false;
        l.why = KUNDE_CURL_LIBRARY ": initialisation failed";
      }
      // Not unloaded on failure either: what it started may still be in use.
    }
    if (!l.ok) std::fprintf(stderr, "HTTPS nicht verfügbar: %s\n", l.why.c_str());
  });
  return l;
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

// The connection is not handed to the programs this one starts.
int onSocket(void*, curl_socket_t fd, curlsocktype) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

}  // namespace

HTTPResult HTTPPost(const base::ContextPtr& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body, size_t bodyLimit) {
  HTTPResult r;
  const Loaded& l = curl();
  if (!l.ok) {
    r.failure = HTTPFailure::NoResponse;
    r.err = base::Error(l.why);
    return r;
  }
  const Curl& c = l.api;

  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  if (CURLUcode uc = c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    r.failure = HTTPFailure::BadRequest;
    r.err = base::Error("parse \"" + url + "\": " + c.url_strerror(uc));
    return r;
  }

  std::unique_ptr<CURL, decltype(c.easy_cleanup)> h(c.easy_init(), c.easy_cleanup);
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : headers) hdrs = c.slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = c.slist_append(hdrs, "Expect:");  // send the body at once, no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(c.slist_free_all)> hdrGuard(hdrs, c.slist_free_all);

  // The options' values have the types libcurl reads for them: long, a
  // pointer, curl_off_t or a callback.
  curl_write_callback write = onBody;
  curl_xferinfo_callback progress = onProgress;
  curl_sockopt_callback sockopt = onSocket;
  Transfer t{&ctx, &r.resp.body, bodyLimit};
  c.easy_setopt(h.get(), CURLOPT_CURLU, u.get());
  c.easy_setopt(h.get(), CURLOPT_POST, 1L);
  c.easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  c.easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c.easy_setopt(h.get(), CURLOPT_HTTPHEADER, hdrs);
  c.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  c.easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, progress);
  c.easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  c.easy_setopt(h.get(), CURLOPT_SOCKOPTFUNCTION, sockopt);

  CURLcode rc = c.easy_perform(h.get());
  r.resp.truncated = t.truncated;
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // we stopped reading on purpose
  if (rc != CURLE_OK) {
    r.failure = HTTPFailure::NoResponse;
    r.err = base::Error(c.easy_strerror(rc));
    return r;
  }
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.resp.status);
  return r;
}

}  // namespace platform
