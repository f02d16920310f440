// The three file operations the trailer needs, one implementation per system
// (keytrailer_posix.cpp, keytrailer_windows.cpp). The file is opened read-only and closed
// when the File goes away.
#pragma once

#include <cstdint>
#include <string>

namespace keytrailer::detail {

class File {
 public:
  explicit File(const std::string& path);  // UTF-8 path
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const;
  // The file's size in bytes.
  bool size(uint64_t& s) const;
  // One positioned read; true only when all n bytes came.
  bool readAt(void* buf, std::size_t n, uint64_t off) const;

 private:
  intptr_t h_;  // file descriptor or HANDLE
};

}  // namespace keytrailer::detail
