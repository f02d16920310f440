// Per-user folders and the running program's own path, files that only the
// user may open, and the few calls on an open file that differ between the
// systems (its lock, its position, emptying it).
//
// Thread rules: no state; safe from any thread (a FileLock is held by the
// thread that made it).
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace platform {

// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache; on Windows
// %LocalAppData%), or an error when the system cannot name it.
base::Result<std::string> UserCacheDir();

// The full path of the running program file, or an error.
base::Result<std::string> ExecutablePath();

}  // namespace platform

namespace platform {

// Creates path and its missing parents, each new folder with owner-only rights
// (0700) where the system has such rights. Errors are reported, not thrown.
base::Error MkdirAll(const std::string& path);

// Opens path for writing, creating it owner read/write only (0600) and
// emptying it, or with keep writing on behind what it holds; unbuffered, so
// each fwrite reaches the file at once. nullptr on failure.
std::FILE* CreateOwnerOnly(const std::string& path, bool keep = false);

// Holds f's stream lock while it lives, so that a look at the file's size
// and the writes behind it are not split by another thread's write.
class FileLock {
 public:
  explicit FileLock(std::FILE* f);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::FILE* f_;
};

// f's write position in bytes (64-bit on every system), or -1.
long long FilePosition(std::FILE* f);

// Cuts the file behind f to nothing (f's position stays where it was);
// false when the system refused.
bool EmptyFile(std::FILE* f);

// Local wall-clock time of t as "hh:mm:ss" (24-hour) or "hh:mm".
std::string LocalClock(std::chrono::system_clock::time_point t, bool seconds = true);

}  // namespace platform
