/*
 * Completes mesh access: when no control URL is set, it fetches a missing key and then sets the
 * built-in control URL.
 */
#include "zugang.h"

#include "access_key_prefix.h"
#include "kunde/schluessel.h"

namespace kundeapp {

base::Error completeAccess(base::ContextPtr ctx, kunde::Config& cfg) {
  if (!cfg.ControlURL.empty()) return {};
  if (cfg.AuthKey.empty()) {
    auto key = kunde::HoleSchluessel(std::move(ctx), cfg.SchluesselServer, cfg.Code, keytrailer::kAccessKeyPrefix);
    // A failed fetch returns before any field changes, so cfg stays as it was.
    if (key.err) return key.err;
    cfg.AuthKey = std::move(key.value);
  }
  cfg.ControlURL = KUNDE_CONTROL_URL;
  return {};
}

}  // namespace kundeapp
