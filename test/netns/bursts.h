// Datagrams for the burst tests of the UDP relay: numbered, of sizes that
// change from one to the next, the last the largest a UDP datagram can be,
// so that a datagram cut, lost, doubled or taken out of order shows.
//
// Thread rules: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netns {

// How many datagrams a burst test sends: four bursts of 16 and the largest.
inline constexpr int kBurstCount = 4 * 16 + 1;

// Datagram k (0 <= k < kBurstCount): its number in the first two bytes
// (where there is room), then a pattern.
inline std::vector<uint8_t> BurstDatagram(int k) {
  static const size_t sizes[16] = {1, 100, 1400, 9000, 17, 1472, 4000, 2, 300, 1000, 64, 1400, 800, 12, 3000, 500};
  std::vector<uint8_t> d(k == kBurstCount - 1 ? 65507 : sizes[k % 16]);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(k * 31 + i * 7);
  d[0] = static_cast<uint8_t>(k);
  if (d.size() >= 2) d[1] = static_cast<uint8_t>(k >> 8);
  return d;
}

}  // namespace netns
