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

// The key as pasted, without the blanks and line breaks at its ends that
// nobody can see in a password field or at the end of a key file.
std::string_view TrimKey(std::string_view key);

// "" for a usable key of the mesh network whose keys begin with prefix (the
// build's kAccessKeyPrefix, access_key_prefix.h), else why not.
std::string CheckKey(std::string_view key, std::string_view prefix);

// The job code for the copy's name: six digits, blanks between them
// dropped, or empty. false (with why) for anything else.
bool NormaliseCode(std::string_view in, std::string& code, std::string& why);

// "Quazeno-Remote-<code>.exe", or "Quazeno-Remote.exe" without a code.
std::string CopyName(std::string_view code);

// "" when head, the front of a file (its first 64 KiB) or all of it, begins
// as a Windows program does, else why not: a wrong file is refused before
// the rest of it is read.
std::string CheckHeaders(std::string_view head, std::string_view name);

struct Copy {
  std::string bytes;   // the copy; empty when refused
  bool isSigned = false;
  std::string fehler;  // why it was refused
};

// The copy of program (named name in messages) carrying key. The key must
// have passed CheckKey. Only the customer program is taken (its version
// information names it), never any other Windows program.
Copy Place(std::string_view program, std::string_view key, std::string_view name);

// The sentence that tells the technician what became of the signature.
std::string SignatureNote(bool isSigned);

}  // namespace keytrailer
