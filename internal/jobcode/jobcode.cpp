/*
 * Checks job codes and finds the one in a file name by scanning the name for runs of digits.
 */
#include "jobcode/jobcode.h"

#include <algorithm>

namespace jobcode {

namespace {

constexpr std::size_t kDigits = 6;

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

bool Valid(std::string_view code) { return code.size() == kDigits && std::all_of(code.begin(), code.end(), isDigit); }

std::string FromFileName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // Either slash ends a folder, so Windows and POSIX paths alike leave only the file's name.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view found;
  int groups = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (!isDigit(name[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < name.size() && isDigit(name[j])) ++j;
    // Whole runs are judged: "1234567" holds no code, while "12-654321" gives 654321.
    if (Valid(name.substr(i, j - i))) {
      ++groups;
      found = name.substr(i, j - i);
    }
    i = j;
  }
  return groups == 1 ? std::string(found) : std::string();
}

}  // namespace jobcode
