// A command-line parser in the manner of Go's flag package: one or two
// leading dashes, "-flag=value" or "-flag value", bare switches, parsing
// stops at the first argument that is not a flag (or after "--").
//
// Thread rules: used once at start-up.
#pragma once

#include <string>
#include <vector>

namespace kundeapp {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error, message() holds the
  // parser's message; usage() is the usage text in either case.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  std::string usage() const;

 private:
  struct Flag {
    std::string name, def, usage;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::string message_;
};

}  // namespace kundeapp
