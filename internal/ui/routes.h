// The router behind the local server's intake: the page under "/" (only
// with the token in "t"), the built-in asset set under "/assets/", the API
// under "/api/" (only with the token in "X-Token": the status, and the named
// actions by POST), and 404 for everything else. The page and the assets are
// served in pages.cpp, the API and the token in routes.cpp.
//
// Thread rules: a State is fixed before the server starts; the handlers run
// on the server's workers, several at a time. tMethod is each worker's own.
#pragma once

#include "ui/assets.h"
#include "ui/ui.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>

namespace ui::api {

inline constexpr char kApiPrefix[] = "/api/";
inline constexpr char kAssetsPrefix[] = "/assets/";

// The method as the client sent it, for a request handed to the router as GET
// (the router knows only a few methods); empty otherwise. Set per worker.
extern thread_local std::string tMethod;

// Everything the handlers need; fixed once Start returns.
struct State {
  std::string token;
  const Asset* page = nullptr;
  StatusProvider status;
  Actions actions;

  // "/" exactly, with the token in "t": the page; anything else outside the
  // API and the assets: 404.
  void servePage(const httplib::Request& req, httplib::Response& res) const;
  static void serveAsset(const httplib::Request& req, httplib::Response& res);
  void serveAPI(const httplib::Request& req, httplib::Response& res, std::string_view body) const;
};

// The plain 404 answer.
void notFound(httplib::Response& res);

// Puts the page, the assets and the API on srv's router.
void route(const std::shared_ptr<const State>& st, httplib::Server& srv);

}  // namespace ui::api
