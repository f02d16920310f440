// Writes the key trailer into a copy of the program: the rules that the
// workshop page (werkstatt.html) follows in the browser, here for a service
// that builds copies on its server (cmd/kunde-schluessel). Both are tested
// against one table of files (test/keytrailer).
//
// An unsigned program gets the trailer behind its image. A signed program
// (Authenticode: a certificate table at the very end of the file) gets it
// inside the table: the table's size and its last entry's length grow over
// zero padding plus the trailer, so the signature stays valid and the file
// still ends exactly with the trailer that Read finds. A key already there is
// replaced. Every refusal is a German sentence for the technician.
//
// Thread rules: no state.
#pragma once

#include <string>
#include <string_view>

namespace keytrailer {

inline constexpr char kKeyPrefix[] = "tskey-";

// "" for a usable key, else why not.
std::string CheckKey(std::string_view key);

// The job code for the copy's name: six digits, blanks between them
// dropped, or empty. false (with why) for anything else.
bool NormaliseCode(std::string_view in, std::string& code, std::string& why);

// "Quazeno-Remote-<code>.exe", or "Quazeno-Remote.exe" without a code.
std::string CopyName(std::string_view code);

struct Copy {
  std::string bytes;   // the copy; empty when refused
  bool isSigned = false;
  std::string fehler;  // why it was refused
};

// The copy of program (named name in messages) carrying key. The key must
// have passed CheckKey.
Copy Place(std::string_view program, std::string_view key, std::string_view name);

// The sentence that tells the technician what became of the signature.
std::string SignatureNote(bool isSigned);

}  // namespace keytrailer
