// The customer page and the built-in asset set, as the router serves them.
#include "ui/routes.h"

namespace ui::api {
namespace {

constexpr char kNotFound[] = "404 page not found\n";

}  // namespace

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(kNotFound, "text/plain; charset=utf-8");
}

void State::servePage(const httplib::Request& req, httplib::Response& res) const {
  // A wrong or missing token gets the same 404 as an unknown path.
  if (req.path != "/" || !detail::tokenEqual(req.get_param_value("t"), token)) {
    notFound(res);
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(page->data.data(), page->data.size(), "text/html; charset=utf-8");
}

void State::serveAsset(const httplib::Request& req, httplib::Response& res) {
  // route calls this only for paths that start with kAssetsPrefix, so "/assets/logo.png" looks up
  // "logo.png".
  const Asset* a = FindAsset(std::string_view(req.path).substr(sizeof(kAssetsPrefix) - 1));
  if (!a) {
    notFound(res);
    return;
  }
  // contentType is a string_view with no terminating null, so it is copied into a string for
  // c_str.
  res.set_content(a->data.data(), a->data.size(), std::string(a->contentType).c_str());
}

}  // namespace ui::api
