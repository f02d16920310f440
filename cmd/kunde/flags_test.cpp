/*
 * Table-driven checks of FlagSet. For each case, two string flags and two switches are registered,
 * then the arguments are parsed, and the outcome, the message and the resulting values are
 * compared.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace kundeapp {
namespace {

struct Parsed {
  std::string code, key;
  bool nogui = false, any = false;
  FlagSet::Outcome out;
  std::string msg;
};

// A fresh FlagSet on each call, so no value or message carries over between cases.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("kunde");
  fs.String(&p.code, "code", "", "Auftragscode");
  fs.String(&p.key, "keyserver", "https://x/remote/api.php", "Schlüsseldienst (nur Test)");
  fs.Bool(&p.any, "allow-any", "nur Test");
  fs.Bool(&p.nogui, "nogui", "ohne Fenster");
  p.out = fs.Parse(args);
  p.msg = fs.message();
  return p;
}

TEST(Flags, GoStyleForms) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    bool nogui;
  };
  // "-code=" gives an empty value, "-nogui=false" turns the switch off, and the value after a
  // separate "-code" may itself start with a dash.
  for (const auto& c : std::vector<Case>{
           {{"-code", "123456"}, "123456", false},
           {{"--code=123456", "-nogui"}, "123456", true},
           {{"-code="}, "", false},
           {{"-nogui=false", "-code", "-1"}, "-1", false},
           {{"--nogui", "positional", "-code", "1"}, "", true},  // parsing stops at the first positional
           {{"-nogui", "--", "-code", "1"}, "", true},
       }) {
    auto p = parse(c.args);
    EXPECT_EQ(p.out, FlagSet::Outcome::Ok) << p.msg;
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.nogui, c.nogui);
    // No case names keyserver, so its registered default must remain.
    EXPECT_EQ(p.key, "https://x/remote/api.php");
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome out;
    std::string msg;
  };
  // Help cases expect an empty message because Parse sets message_ only on Error. "---code=1"
  // fails because the name after two dashes still starts with a dash.
  for (const auto& c : std::vector<Case>{
           {{"-h"}, FlagSet::Outcome::Help, ""},
           {{"--help"}, FlagSet::Outcome::Help, ""},
           {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
           {{"-code"}, FlagSet::Outcome::Error, "flag needs an argument: -code"},
           {{"-nogui=vielleicht"}, FlagSet::Outcome::Error,
            "invalid boolean value \"vielleicht\" for -nogui: parse error"},
           {{"---code=1"}, FlagSet::Outcome::Error, "bad flag syntax: ---code=1"},
       }) {
    auto p = parse(c.args);
    EXPECT_EQ(p.out, c.out) << c.args[0];
    EXPECT_EQ(p.msg, c.msg);
  }
}

}  // namespace
}  // namespace kundeapp
