// The asset set: the page and its files, built into the program at build time
// (never read from disk at run time), plus the window icon, which is built in
// but not served.
//
// Thread rules: immutable data; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ui {

struct Asset {
  std::string_view name;         // "kunde.html", "logo.png", ...
  std::string_view contentType;  // as served
  std::string_view data;
};

// The served file named name (no leading slash), or nullptr.
const Asset* FindAsset(std::string_view name);

// The program's icon as PNG (256 × 256), for windows that take an image.
std::string_view IconPNG();

}  // namespace ui
