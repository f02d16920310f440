// keytrailer::Read on a file holding the input, checked against the trailer
// rules worked out here on the bytes in memory.
#include "check.h"
#include "keytrailer/keytrailer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Works out the trailer from the bytes: the last 8 must be the magic and the 4 before them a
// little-endian length n; anything else means no key.
std::string expected(const uint8_t* d, std::size_t s) {
  if (s < 12 || std::memcmp(d + s - 8, "QZRKEY01", 8) != 0) return "";
  const uint8_t* l = d + s - 12;
  const uint32_t n = uint32_t(l[0]) | uint32_t(l[1]) << 8 | uint32_t(l[2]) << 16 | uint32_t(l[3]) << 24;
  // A length of zero, over 4096, or more than the bytes ahead of it counts as no key; with s = 14,
  // only n up to 2 passes.
  if (n == 0 || n > 4096 || n > s - 12) return "";
  return std::string(reinterpret_cast<const char*>(d + s - 12 - n), n);
}

const std::string& path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/keytrailer_fuzz.XXXXXX";
    int fd = ::mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(path().c_str()); });
    return std::string(tmpl);
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path().c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  // fwrite returns 0 for size 0, so an empty input skips the count check.
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
  FUZZ_CHECK(keytrailer::Read(path()) == expected(data, size));
  return 0;
}
