// HTTPS client over WinHTTP, so that the system's proxy settings and
// certificate store apply as for any other Windows program. The calls are
// synchronous, on a thread of their own; cancellation closes the request
// handle from the context's callback and lets the caller go at once.
#include "platform/http.h"
#include "base/text_windows.h"

#include <winhttp.h>

#include <asio/system_executor.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
namespace {

using base::Widen;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string winhttpError(DWORD code) {
  std::string text = base::SystemErrorText(code, GetModuleHandleW(L"winhttp.dll"));
  return text.empty() ? "WinHTTP-Fehler " + std::to_string(code) : text;
}

// One request, shared by the caller, the thread that performs it and the
// cancel callback: whichever of the last two comes first closes the handle,
// exactly once.
struct Request {
  std::mutex mu;
  std::condition_variable cv;
  HINTERNET h = nullptr;
  bool cancelled = false;
  bool done = false;
  HTTPResult result;

  void close() {
    std::lock_guard lk(mu);
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }
  void cancel() {
    {
      std::lock_guard lk(mu);
      cancelled = true;
      if (h) WinHttpCloseHandle(h);
      h = nullptr;
    }
    cv.notify_all();
  }
  void finish(HTTPResult r) {
    {
      std::lock_guard lk(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  bool wasCancelled() {
    std::lock_guard lk(mu);
    return cancelled;
  }
};

HINTERNET openSession() {
  // Automatic proxy (Windows 8.1 and later) follows the user's settings,
  // including a configuration script; older WinHTTPs take the default.
  HINTERNET s = WinHttpOpen(L"Quazeno Remote", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(L"Quazeno Remote", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

// Where a request goes, from its URL.
struct Target {
  std::wstring host, path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

// Nothing when the URL is no http or https URL with a host.
std::optional<Target> parseURL(const std::string& url) {
  std::wstring wurl = Widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwHostNameLength = DWORD(-1);
  uc.dwUrlPathLength = DWORD(-1);
  uc.dwExtraInfoLength = DWORD(-1);
  uc.dwSchemeLength = DWORD(-1);
  if (wurl.empty() || !WinHttpCrackUrl(wurl.c_str(), DWORD(wurl.size()), 0, &uc) ||
      (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) || uc.dwHostNameLength == 0)
    return std::nullopt;
  Target t{std::wstring(uc.lpszHostName, uc.dwHostNameLength), std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength),
           uc.nPort, uc.nScheme == INTERNET_SCHEME_HTTPS};
  if (uc.lpszExtraInfo) t.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// The request's extra headers as WinHTTP takes them, one "name: value" line each.
std::wstring headerLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::wstring lines;
  for (const auto& [k, v] : headers) lines += Widen(k) + L": " + Widen(v) + L"\r\n";
  return lines;
}

// Sends the request with its body and waits for the answer's head; the
// failing call's error code, or nothing.
std::optional<DWORD> sendRequest(HINTERNET h, const std::wstring& hdrs, const std::string& body) {
  if (!WinHttpSendRequest(h, hdrs.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : hdrs.c_str(), DWORD(hdrs.size()),
                          const_cast<char*>(body.data()), DWORD(body.size()), DWORD(body.size()), 0) ||
      !WinHttpReceiveResponse(h, nullptr))
    return GetLastError();
  return std::nullopt;
}

// The answer's status and its body up to bodyLimit bytes into resp; the
// failing call's error code, or nothing.
std::optional<DWORD> readAnswer(HINTERNET h, size_t bodyLimit, HTTPResponse& resp) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return GetLastError();
  resp.status = long(status);
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(h, buf, sizeof buf, &got)) return GetLastError();
    if (got == 0) break;
    size_t room = bodyLimit - resp.body.size();
    if (got > room) {
      resp.body.append(buf, room);
      resp.truncated = true;  // enough read: the rest is not fetched
      break;
    }
    resp.body.append(buf, got);
  }
  return std::nullopt;
}

// The whole request on the calling thread; the answer, or why there is none.
HTTPResult perform(Request& rq, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   size_t bodyLimit) {
  HTTPResult r;
  auto noResponse = [&r](std::string msg) {
    r.failure = HTTPFailure::NoResponse;
    r.err = base::Error(std::move(msg));
    return r;
  };

  auto to = parseURL(url);
  if (!to) {
    r.failure = HTTPFailure::BadRequest;
    r.err = base::Error("parse \"" + url + "\": keine gültige HTTP-Adresse");
    return r;
  }
  Handle session(openSession());
  if (!session.h) return noResponse(winhttpError(GetLastError()));
  Handle conn(WinHttpConnect(session.h, to->host.c_str(), to->port, 0));
  if (!conn.h) return noResponse(winhttpError(GetLastError()));
  HINTERNET h = WinHttpOpenRequest(conn.h, L"POST", to->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, to->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!h) return noResponse(winhttpError(GetLastError()));
  {
    std::lock_guard lk(rq.mu);
    if (rq.cancelled) {
      WinHttpCloseHandle(h);
      return noResponse(base::Context::kCanceled);
    }
    rq.h = h;
  }
  struct Closer {
    Request& r;
    ~Closer() { r.close(); }
  } closer{rq};

  // The calls below run without the lock; a cancel closes the handle under
  // them, which WinHTTP answers with ERROR_WINHTTP_OPERATION_CANCELLED or an
  // invalid-handle error.
  auto failed = [&](DWORD code) {
    return noResponse(rq.wasCancelled() ? base::Context::kCanceled : winhttpError(code));
  };
  std::wstring hdrs = headerLines(headers);
  if (body.size() > 0xFFFFFFFFu) return noResponse("request too large");
  if (auto code = sendRequest(h, hdrs, body)) return failed(*code);
  if (auto code = readAnswer(h, bodyLimit, r.resp)) return failed(*code);
  return r;
}

}  // namespace

// The request runs on a thread of its own and the caller waits for its end
// or for ctx: closing the handle ends a blocked WinHTTP call on Windows, but
// not on every WinHTTP (Wine's), and a cancelled caller must return at once
// either way. A request left behind ends by its own time-outs.
HTTPResult HTTPPost(const base::ContextPtr& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body, size_t bodyLimit) {
  auto rq = std::make_shared<Request>();
  auto reg = ctx->OnDone(asio::system_executor(), [rq] { rq->cancel(); });
  std::thread([rq, url, headers, body, bodyLimit] { rq->finish(perform(*rq, url, headers, body, bodyLimit)); })
      .detach();
  std::unique_lock lk(rq->mu);
  rq->cv.wait(lk, [&] { return rq->done || rq->cancelled; });
  if (rq->done) return std::move(rq->result);
  HTTPResult r;
  r.failure = HTTPFailure::NoResponse;
  r.err = base::Error(ctx->Err().empty() ? base::Context::kCanceled : ctx->Err());
  return r;
}

}  // namespace platform
