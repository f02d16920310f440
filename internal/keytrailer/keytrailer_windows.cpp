#include "keytrailer/file.h"

#include "base/text_windows.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace keytrailer::detail {

namespace {

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Sharing read, write and delete: the running program's own file is open
// already, and nothing here must get in the way of an update replacing it.
File::File(const std::string& path) : h_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  std::wstring w = base::Widen(path);  // an invalid path opens nothing
  if (w.empty()) return;
  h_ = reinterpret_cast<intptr_t>(CreateFileW(w.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

File::~File() {
  if (ok()) CloseHandle(handle(h_));
}

bool File::ok() const { return handle(h_) != INVALID_HANDLE_VALUE; }

bool File::size(uint64_t& s) const {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(handle(h_), &li) || li.QuadPart < 0) return false;
  s = uint64_t(li.QuadPart);
  return true;
}

// The handle is synchronous, so the OVERLAPPED only carries the position.
// Reads here are at most 4096 bytes, well inside a DWORD.
bool File::readAt(void* buf, std::size_t n, uint64_t off) const {
  OVERLAPPED ov{};
  ov.Offset = DWORD(off & 0xFFFFFFFFu);
  ov.OffsetHigh = DWORD(off >> 32);
  DWORD got = 0;
  return ReadFile(handle(h_), buf, DWORD(n), &got, &ov) && got == DWORD(n);
}

}  // namespace keytrailer::detail
