/*
 * Posts a JSON request with the action and the job code to the key service and turns the answer
 * into the key or a German sentence for the customer. The transport outcome is sorted first: an
 * unusable request passes the platform's error on, and no response gives the fixed no-connection
 * sentence that names the built-in domain rather than the URL's host. The body is then decoded
 * whatever its status code. The key is returned only when ok is true and it begins with prefix.
 */
#include "kunde/schluessel.h"

#include "platform/http.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace kunde {
namespace {

constexpr size_t kBodyLimit = 65536;

struct Antwort {
  bool OK = false;
  std::string Fehler;
  std::string Key;
};

// Decodes the first JSON value of body into the answer. Text behind that value
// is ignored; null leaves every field empty; a member of the wrong type, a
// value of another kind, or a value cut short fails.
bool decode(const std::string& body, Antwort& a) {
  // The stream extraction reads one JSON value and stops there, so text after it is not an error;
  // parsing the whole string would reject it.
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // A null answer succeeds with every field at its default, so the caller gives the no-access
  // sentence rather than the unexpected-answer one.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto take = [&](const char* k, auto& field, auto isType) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!isType(*it)) return false;
    it->get_to(field);
    return true;
  };
  return take("ok", a.OK, [](const nlohmann::json& v) { return v.is_boolean(); }) &&
         take("fehler", a.Fehler, [](const nlohmann::json& v) { return v.is_string(); }) &&
         take("key", a.Key, [](const nlohmann::json& v) { return v.is_string(); });
}

}  // namespace

base::Result<std::string> HoleSchluessel(base::ContextPtr ctx, const std::string& url,
                                         const std::string& code, const std::string& prefix) {
  nlohmann::ordered_json req{{"aktion", "schluessel"}, {"code", code}};
  auto r = platform::HTTPPost(ctx, url.empty() ? KUNDE_KEYSERVER_URL : url,
                              {{"Content-Type", "application/json"}, {"User-Agent", "Quazeno Remote"}},
                              req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              kBodyLimit);
  switch (r.failure) {
    case platform::HTTPFailure::BadRequest:
      return r.err;
    case platform::HTTPFailure::NoResponse:
      return base::Error(std::string("Keine Verbindung zu ") + KUNDE_KEYSERVER_DOMAIN +
                         ". Bitte prüfen Sie die Internetverbindung des Laptops.");
    case platform::HTTPFailure::None:
      break;
  }
  Antwort a;
  if (!decode(r.resp.body, a))
    return base::Error("Die Website hat unerwartet geantwortet. Bitte später noch einmal versuchen oder Quazeno® anrufen.");
  // A key without the prefix is treated like ok false. For example, ok true with key
  // "TSKEY-abcdef" and fehler "Bitte anrufen." returns "Bitte anrufen.".
  if (!a.OK || !a.Key.starts_with(prefix)) {
    if (!a.Fehler.empty()) return base::Error(a.Fehler);
    return base::Error("Kein Zugang für diesen Auftrag. Bitte Quazeno® anrufen.");
  }
  return a.Key;
}

}  // namespace kunde
