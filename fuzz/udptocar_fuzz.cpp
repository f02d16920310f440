// ParseUDPToCar on any bytes, and UDPFromCar::Marshal on records made from
// them: fields where the layout puts them, the payload as a view, no copy.
#include "check.h"
#include "wire/wire.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto r = wire::ParseUDPToCar(in);
  if (size < wire::kUDPToCarHeader) {
    FUZZ_CHECK(r.err && r.err.message() == "UDPToCar zu kurz");
    return 0;
  }
  FUZZ_CHECK(!r.err);
  const auto& u = r.value;
  FUZZ_CHECK(u.SrcPort == (data[0] << 8 | data[1]));
  FUZZ_CHECK(u.Broadcast == (data[2] == 1));
  const auto ip = u.DstIP.to_bytes();
  FUZZ_CHECK(std::equal(ip.begin(), ip.end(), data + 3));
  FUZZ_CHECK(u.DstPort == (data[7] << 8 | data[8]));
  FUZZ_CHECK(u.Payload.data() == data + 9 && u.Payload.size() == size - 9);

  // The same bytes as a datagram from the car, from an IPv4 and from an
  // IPv4-mapped IPv6 sender: both give the same record.
  wire::UDPFromCar c{u.DstIP, u.SrcPort, u.DstPort, u.Broadcast, u.Payload};
  const auto m4 = c.Marshal();
  c.SrcIP = asio::ip::make_address_v6(asio::ip::v4_mapped, u.DstIP);
  FUZZ_CHECK(c.Marshal() == m4);
  FUZZ_CHECK(m4.size() == size);
  FUZZ_CHECK(std::equal(m4.begin(), m4.begin() + 4, data + 3));
  FUZZ_CHECK(m4[4] == data[0] && m4[5] == data[1] && m4[6] == data[7] && m4[7] == data[8]);
  FUZZ_CHECK(m4[8] == (data[2] == 1 ? 1 : 0));
  FUZZ_CHECK(std::equal(m4.begin() + 9, m4.end(), data + 9));
  return 0;
}
