#include "ui/ui.h"

#include "ui/assets.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ui {
namespace {

constexpr char kNotFound[] = "404 page not found\n";
constexpr char kApiPrefix[] = "/api/";
constexpr char kAssetsPrefix[] = "/assets/";

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(kNotFound, "text/plain; charset=utf-8");
}

// Compact JSON plus one line break. Texts that are not valid UTF-8 are
// written with replacement characters rather than failing the answer.
std::string jsonLine(const JSON& v) {
  return v.dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n";
}

// Everything the handlers need; fixed once Start returns.
struct State {
  std::string token;
  const Asset* page = nullptr;
  StatusProvider status;
  Actions actions;

  // "/" exactly, with the token in "t": the page; anything else outside the
  // API and the assets: 404.
  void servePage(const httplib::Request& req, httplib::Response& res) const {
    if (req.path != "/" || !detail::tokenEqual(req.get_param_value("t"), token)) {
      notFound(res);
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(page->data.data(), page->data.size(), "text/html; charset=utf-8");
  }

  static void serveAsset(const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset(std::string_view(req.path).substr(sizeof(kAssetsPrefix) - 1));
    if (!a) {
      notFound(res);
      return;
    }
    res.set_content(a->data.data(), a->data.size(), std::string(a->contentType).c_str());
  }

  void serveAPI(const httplib::Request& req, httplib::Response& res, std::string_view body) const {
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
    if (it == actions.end() || req.method != "POST") {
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
};

// Servers are never stopped; they stay reachable here for the process's life.
std::mutex gServersMu;
std::vector<std::shared_ptr<httplib::Server>> gServers;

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
    reader([&](const char* data, size_t n) {
      if (body.size() < kMaxBody) body.append(data, std::min(n, kMaxBody - body.size()));
      return true;
    });
    st->serveAPI(req, res, body);
  };
  srv.Get(api, plain);  // GET and HEAD
  srv.Options(api, plain);
  srv.Post(api, plain).Post(api, reading);
  srv.Put(api, plain).Put(api, reading);
  srv.Patch(api, plain).Patch(api, reading);
  srv.Delete(api, plain).Delete(api, reading);
}

}  // namespace

base::Result<Server> Start(const std::string& page, StatusProvider status, Actions actions) {
  auto token = detail::newToken();
  if (token.err) return token.err;
  auto st = std::make_shared<State>();
  st->token = token.value;
  st->page = FindAsset(page);
  if (!st->page) return base::Error("Seite nicht gefunden: " + page);
  st->status = std::move(status);
  st->actions = std::move(actions);

  auto srv = std::make_shared<httplib::Server>();
  route(st, *srv);
  int port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Error("Der lokale Server konnte nicht starten (127.0.0.1).");
  {
    std::lock_guard lk(gServersMu);
    gServers.push_back(srv);
  }
  std::thread([srv] { srv->listen_after_bind(); }).detach();

  Server s;
  s.token = st->token;
  s.URL = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + s.token;
  return s;
}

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

Fields decodeFields(std::string_view body) {
  Fields out;
  JSON v = JSON::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return out;
  for (auto& [k, m] : v.items()) {
    if (m.is_string()) out[k] = m.get<std::string>();
  }
  return out;
}

}  // namespace detail
}  // namespace ui
