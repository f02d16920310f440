// The real UI server with the real built-in page, driven by a test script:
// statuses and action outcomes come in on stdin, one JSON object per line,
// and every action call goes out on stdout, so a browser test can play the
// agent without one.
//
//   stdout, first line:  URL <page url>
//   stdin  {"status": {...}}            the status the page reads from now on
//   stdin  {"fail": {"start": "text"}}  actions that fail with a text ("" = succeed)
//   stdout OK                           after each stdin line
//   stdout ACTION <name> <fields as JSON>
#include "ui/ui.h"

#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex mu;
ui::JSON status = ui::JSON{{"code", ""}};
std::map<std::string, std::string> failures;

void say(const std::string& line) {
  std::lock_guard lk(mu);
  std::cout << line << std::endl;
}

ui::Action recorded(const std::string& name) {
  return [name](const ui::Fields& req) -> base::Result<ui::JSON> {
    ui::JSON fields = ui::JSON::object();
    for (auto& [k, v] : req) fields[k] = v;
    say("ACTION " + name + " " + fields.dump());
    std::lock_guard lk(mu);
    auto it = failures.find(name);
    if (it != failures.end() && !it->second.empty()) return base::Error(it->second);
    return ui::JSON{{"ok", true}};
  };
}

}  // namespace

int main() {
  ui::Actions actions;
  for (const char* name : {"start", "chat", "bewerten", "wiederholen", "beenden", "schliessen"}) actions[name] = recorded(name);
  auto srv = ui::Start(
      "kunde.html",
      [] {
        std::lock_guard lk(mu);
        return status;
      },
      actions);
  if (srv.err) {
    std::cerr << srv.err.message() << "\n";
    return 1;
  }
  say("URL " + srv.value.URL);
  std::string line;
  while (std::getline(std::cin, line)) {
    ui::JSON cmd = ui::JSON::parse(line, nullptr, false);
    {
      std::lock_guard lk(mu);
      if (cmd.contains("status")) status = cmd["status"];
      if (cmd.contains("fail")) {
        for (auto& [k, v] : cmd["fail"].items()) failures[k] = v.get<std::string>();
      }
    }
    say("OK");
  }
  return 0;
}
