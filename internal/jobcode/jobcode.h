// The job code: the six digits that name a customer's job. The program takes
// it from its command line, from the page or from its own file's name; the
// copy makers put it into a copy's name. The customer page repeats Valid in
// JavaScript (kunde.html, jobCode), tested against the same table of codes
// as this file (test/jobcode/cases.json).
//
// Thread rules: plain functions without state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace jobcode {

// A job code is exactly six ASCII digits ("^[0-9]{6}$"): no blanks, no
// other digits of Unicode.
bool Valid(std::string_view code);

// The job code that a program file's name carries: its one group of exactly
// six digits ("Quazeno-Remote-654321 (1).exe"), else "" (none, or several).
// Only the file's name counts, not its folders'.
std::string FromFileName(std::string_view path);

}  // namespace jobcode
