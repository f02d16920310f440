// Reads the access key that a copy of the program may carry at the end of its
// file: key (N bytes), N as 32-bit little-endian, then "QZRKEY01". Only the
// last 12 bytes and then the N key bytes are read, each by one positioned read.
//
// Thread rules: no state; called once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace keytrailer {

inline constexpr char kMagic[] = "QZRKEY01";
inline constexpr std::size_t kMaxKey = 4096;
inline constexpr std::size_t kTail = 12;  // length (4, little-endian) + magic (8)

// The length of the key in front of tail, the last kTail bytes of a file of
// size bytes, when they end a valid trailer; else 0. Read and the copy
// maker's Place both go by it; the workshop page repeats it in JavaScript,
// tested against the copy makers' table of files (test/keytrailer).
uint32_t ValidKey(const uint8_t* tail, uint64_t size);

// The key, or "" when the file has no valid trailer (for whatever reason).
std::string Read(const std::string& path);

}  // namespace keytrailer
