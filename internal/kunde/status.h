// The snapshot of the agent's state that the page shows (Status, with its
// cars as CarInfo), and its JSON form.
//
// Thread rules: plain values; a snapshot is the caller's own copy
// (Agent::Status), and toJSON and StatusJSON may run on any thread.
#pragma once

#include "wire/chat.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kunde {

struct CarInfo {
  std::string IP, VIN, Logical, EID, LastSeen;
};

struct Status {
  std::string Code;
  bool Netz = false;
  std::string NetzText;
  std::string Adapter;
  std::string AdapterIP;
  std::optional<std::vector<CarInfo>> Cars;        // null when no car is known
  bool Werkstatt = false;
  int64_t TCP = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  std::string Fehler;
  std::optional<std::vector<std::string>> Log;     // null before the first line
  bool ChatOK = true;
  std::vector<wire::ChatMsg> Chat;                 // left out when empty
  // How the latest session ended: "" while none has ended since it began
  // (or before any), "werkstatt" when the workshop closed it in order,
  // "verloren" when it was lost (silence, a reset, the mesh gone).
  std::string Ende;
  // A warning the customer has to act on (the laptop cannot be kept
  // awake); "" when there is none.
  std::string Hinweis;
};

inline constexpr char kEndeWerkstatt[] = "werkstatt";
inline constexpr char kEndeVerloren[] = "verloren";

nlohmann::ordered_json toJSON(const Status& s);
// Compact JSON text of the snapshot.
std::string StatusJSON(const Status& s);

}  // namespace kunde
