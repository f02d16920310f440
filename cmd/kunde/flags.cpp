/*
 * Registers flags whose values go straight into variables owned by the caller, then walks the
 * arguments once, Go flag style, setting those variables as it goes. Each argument is matched to
 * its registration by find, and usage lists the registrations. Targets take their defaults when
 * registered, so registration must come before Parse. message_ keeps only the latest error.
 */
#include "flags.h"

namespace kundeapp {

// The default is written at once, so the target holds it even when Parse never sees the flag.
void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(def), std::move(usage), target, nullptr});
}

// Switches always start false, and their stored default stays empty, so usage shows none for them.
void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  *target = false;
  flags_.push_back({std::move(name), "", std::move(usage), nullptr, target});
}

// Linear scan; for a name registered twice, the first registration wins.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    u += "  -" + f.name;
    if (f.str) u += " string";
    u += "\n    \t" + f.usage;
    // An empty string default is not printed.
    if (f.str && !f.def.empty()) u += " (default \"" + f.def + "\")";
    u += "\n";
  }
  return u;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is also too short, so it ends the flags like a positional argument.
    if (a.size() < 2 || a[0] != '-') return Outcome::Ok;  // first positional argument ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return Outcome::Ok;  // "--"
    std::string name = a.substr(dashes);
    // For "---code=1" the name is "-code=1", which is rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string value;
    // Splits at the first '=': "-code=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a registered "h" or "help" is
      // parsed as a normal flag.
      if (name == "h" || name == "help") return Outcome::Help;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (f->boolean) {
      if (!hasValue) {
        *f->boolean = true;
        continue;
      }
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *f->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *f->boolean = false;
      } else {
        message_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::Error;
      }
      continue;
    }
    // The next argument is taken as it is, even when it starts with a dash, such as "-1".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      value = args[++i];
    }
    *f->str = value;
  }
  return Outcome::Ok;
}

}  // namespace kundeapp
