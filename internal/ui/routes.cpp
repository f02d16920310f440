// The API's routes and its token: the status and the named actions, each
// only with the token that the page's URL carries.
#include "ui/routes.h"

#include <algorithm>

namespace ui {
namespace api {

thread_local std::string tMethod;

namespace {

const std::string& methodOf(const httplib::Request& req) { return tMethod.empty() ? req.method : tMethod; }

// Compact JSON plus one line break. Texts that are not valid UTF-8 are
// written with replacement characters rather than failing the answer.
std::string jsonLine(const JSON& v) {
  return v.dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n";
}

}  // namespace

void State::serveAPI(const httplib::Request& req, httplib::Response& res, std::string_view body) const {
  if (!detail::tokenEqual(req.get_header_value("X-Token"), token)) {
    res.status = 403;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("nein\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string name = req.path.substr(sizeof(kApiPrefix) - 1);
  res.set_header("Cache-Control", "no-store");
  if (name == "status") {
    res.set_content(jsonLine(status()), "application/json");
    return;
  }
  auto it = actions.find(name);
  if (it == actions.end() || methodOf(req) != "POST") {
    notFound(res);
    return;
  }
  auto r = it->second(detail::decodeFields(body));
  if (r.err) {
    res.status = 400;
    res.set_content(jsonLine(JSON{{"fehler", r.err.message()}}), "application/json");
    return;
  }
  res.set_content(jsonLine(r.value), "application/json");
}

void route(const std::shared_ptr<const State>& st, httplib::Server& srv) {
  // Page, assets and 404 for every method, before httplib reads any body.
  srv.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with(kApiPrefix)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with(kAssetsPrefix)) {
      State::serveAsset(req, res);
    } else {
      st->servePage(req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string api = "/api/.*";
  auto plain = [st](const httplib::Request& req, httplib::Response& res) { st->serveAPI(req, res, req.body); };
  // Bodies are read through a reader so that no more than kMaxBody bytes are
  // kept; the rest is read and dropped so the connection stays usable.
  auto reading = [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool whole = reader([&](const char* data, size_t n) {
      if (body.size() < kMaxBody) body.append(data, std::min(n, kMaxBody - body.size()));
      return true;
    });
    // A body cut off (the client gave up, or sent too slowly) runs nothing.
    if (!whole) {
      res.status = 400;
      return;
    }
    st->serveAPI(req, res, body);
  };
  srv.Get(api, plain);  // GET and HEAD, and every method the intake hands over as GET
  srv.Post(api, plain).Post(api, reading);
}

}  // namespace api

namespace detail {

base::Result<std::string> newToken() {
  unsigned char b[16];
  if (auto err = randomBytes(b, sizeof b)) return err;
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool tokenEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only the first JSON value counts: text behind it is ignored, as a stream
// decoder stops after one value. A value cut short gives the empty map.
Fields decodeFields(std::string_view body) {
  Fields out;
  JSON v;
  nlohmann::detail::json_sax_dom_parser<JSON> dom(v, /*allow_exceptions=*/false);
  if (!JSON::sax_parse(body, &dom, JSON::input_format_t::json, /*strict=*/false) || !v.is_object()) return out;
  for (auto& [k, m] : v.items()) {
    if (m.is_string()) out[k] = m.get<std::string>();
  }
  return out;
}

}  // namespace detail
}  // namespace ui
