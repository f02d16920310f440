// The HTTPS client: one POST with a body, bound to a cancellation context,
// using the platform's default connection, proxy, redirect and certificate
// handling.
//
// Thread rules: blocks the calling thread until the answer or until ctx ends;
// calls are independent and may run on several threads at once.
#pragma once

#include "base/context.h"
#include "base/error.h"

#include <string>
#include <vector>

namespace platform {

struct HTTPResponse {
  long status = 0;
  std::string body;      // at most the asked limit of bytes
  bool truncated = false;  // the body went on past the limit
};

enum class HTTPFailure {
  None,
  BadRequest,  // the URL cannot be made into a request; the error says why
  NoResponse,  // no connection, no name, TLS, time-out or cancellation
};

struct HTTPResult {
  HTTPResponse resp;
  HTTPFailure failure = HTTPFailure::None;
  base::Error err;
};

HTTPResult HTTPPost(const base::ContextPtr& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body, size_t bodyLimit);

}  // namespace platform
