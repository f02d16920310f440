// The chat record and the cleaning rules for every chat text, in both
// directions: valid UTF-8, at most 1,000 characters, at most three line feeds
// in a row, no control or bidi-override characters, trimmed.
//
// Thread rules: no state; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline constexpr std::size_t kChatMaxChars = 1000;
inline constexpr std::size_t kChatHistory = 200;

struct ChatMsg {
  std::string Von;   // "kunde" or "werkstatt"
  std::string Text;  // cleaned
  std::string Zeit;  // local "hh:mm"

  bool operator==(const ChatMsg&) const = default;
};

void to_json(nlohmann::json& j, const ChatMsg& m);
void to_json(nlohmann::ordered_json& j, const ChatMsg& m);

std::string ChatText(std::string_view text);
ChatMsg NeueChatMsg(std::string von, std::string text);
// Appends m and keeps only the newest 200.
std::vector<ChatMsg> ChatAnhaengen(std::vector<ChatMsg> history, ChatMsg m);

}  // namespace wire
