// ParseHeader and ParseAnnouncement on any datagram: the payload is a view of
// exactly the promised bytes, Build gives the same message back, and a
// vehicle's fields are in their promised form.
#include "check.h"
#include "doip/doip.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  const auto h = doip::ParseHeader(d);
  const auto v = doip::ParseAnnouncement(d);
  if (!h) {
    FUZZ_CHECK(!v);
    return 0;
  }
  FUZZ_CHECK(size >= doip::kHeaderLen && data[1] == uint8_t(~data[0]));
  FUZZ_CHECK(h->payload.data() == data + doip::kHeaderLen);
  FUZZ_CHECK(h->payload.size() <= size - doip::kHeaderLen);
  const auto m = doip::Build(h->type, h->payload);
  FUZZ_CHECK(m.size() == doip::kHeaderLen + h->payload.size());
  FUZZ_CHECK(m[0] == 0xFF && m[1] == 0x00 && std::equal(m.begin() + 2, m.end(), data + 2));

  FUZZ_CHECK(v.has_value() == (h->type == doip::kVehicleAnnouncement && h->payload.size() >= doip::kAnnouncementMin));
  if (!v) return 0;
  FUZZ_CHECK(v->VIN.size() <= 17);
  FUZZ_CHECK(std::all_of(v->VIN.begin(), v->VIN.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
  FUZZ_CHECK(v->EID.size() == 12);
  FUZZ_CHECK(std::all_of(v->EID.begin(), v->EID.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
  FUZZ_CHECK(v->LogicalAddr == (h->payload[17] << 8 | h->payload[18]));
  return 0;
}
