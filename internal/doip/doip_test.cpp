/*
 * Tests the DoIP header parser, the message builder and the announcement reader by building
 * datagrams with Build and Payload and reading them back. Table cases cover the version and
 * inverse check, the length bounds, VIN cleaning, address and EID formatting, and the 32-byte
 * minimum payload.
 */
#include "doip/doip.h"

#include <gtest/gtest.h>

#include <string>

namespace doip {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An announcement payload: VIN field (17 bytes), logical address, EID, GID,
// further action, then any extra bytes.
Bytes Payload(Bytes vin, uint16_t logical, Bytes eid, std::size_t extra = 0) {
  // The VIN field is fixed at 17 bytes: resize pads a shorter vin with NULs and would cut a longer
  // one, so the check flags an over-long one.
  EXPECT_LE(vin.size(), 17u);
  Bytes p = std::move(vin);
  p.resize(17);
  p.push_back(uint8_t(logical >> 8));
  p.push_back(uint8_t(logical));
  p.insert(p.end(), eid.begin(), eid.end());
  // Six GID bytes and one further-action byte bring a payload with a six-byte EID to 17 + 2 + 6 +
  // 7 = 32 bytes, exactly the minimum ParseAnnouncement accepts.
  p.insert(p.end(), {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x00});  // GID, further action
  p.insert(p.end(), extra, 0x10);
  return p;
}

const Bytes kEID{0x00, 0x1A, 0x37, 0xBC, 0x4D, 0x5E};

TEST(VehicleIdentRequest, IsTheFixedEightBytes) {
  EXPECT_EQ(VehicleIdentRequest(), (Bytes{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Build, HeaderThenPayload) {
  EXPECT_EQ(Build(0x8001, Bytes{1, 2, 3}), (Bytes{0xFF, 0x00, 0x80, 0x01, 0, 0, 0, 3, 1, 2, 3}));
}

// The second byte must be the bitwise inverse of the first, so 0x02/0xFD passes and 0x02/0xFC
// fails; PromisesFarMore's length of 0xFFFFFFFF must be refused by the length check, not wrap past
// it.
TEST(ParseHeader, Cases) {
  struct Case {
    std::string name;
    Bytes d;
    bool ok;
    uint16_t type;
    Bytes payload;
  } cases[] = {
      {"Version2", {0x02, 0xFD, 0x00, 0x04, 0, 0, 0, 0}, true, 0x0004, {}},
      {"Version3", {0x03, 0xFC, 0x80, 0x02, 0, 0, 0, 2, 7, 8}, true, 0x8002, {7, 8}},
      {"AnyVersion", {0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0}, true, 0x0001, {}},
      {"WrongInverse", {0x02, 0xFC, 0x00, 0x04, 0, 0, 0, 0}, false, 0, {}},
      {"SevenBytes", {0x02, 0xFD, 0x00, 0x04, 0, 0, 0}, false, 0, {}},
      {"Empty", {}, false, 0, {}},
      {"PromisesMore", {0x02, 0xFD, 0x00, 0x04, 0, 0, 0, 3, 1, 2}, false, 0, {}},
      {"PromisesFarMore", {0x02, 0xFD, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 1}, false, 0, {}},
      {"ExtraBytesIgnored", {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 1, 9, 8, 7}, true, 0x0005, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseHeader(c.d);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!h) continue;
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(Bytes(h->payload.begin(), h->payload.end()), c.payload);
    if (!c.d.empty()) {
      // The payload is a view into the datagram that starts right after the 8 header bytes, not a
      // copy.
      EXPECT_EQ(h->payload.data(), c.d.data() + 8);
    }
  }
}

TEST(ParseAnnouncement, VINCleaning) {
  struct Case {
    std::string name;
    Bytes vin;
    std::string want;
  } cases[] = {
      {"Whole", B("WBA3A5C55DF123456"), "WBA3A5C55DF123456"},
      {"NULPadding", B("WBA3A5C55DF123\0\0\0"), "WBA3A5C55DF123"},
      {"SpacePadding", B("WBA3A5C55DF12    "), "WBA3A5C55DF12"},
      {"MixedPadding", Bytes{'W', 'B', 'A', ' ', 0, ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "WBA"},
      {"AllNUL", Bytes(17, 0), ""},
      {"AllSpaces", Bytes(17, ' '), ""},
      {"SpaceBeforeControlKept", B("WBA3A5C55DF1234 \x01"), "WBA3A5C55DF1234 "},
      {"InnerSpaceKept", B("WBA 3A5C55DF12345"), "WBA 3A5C55DF12345"},
      {"ControlsAnywhereRemoved", B("\x01WBA\x7F" "3A5C\x1B" "55DF123"), "WBA3A5C55DF123"},
      {"NonASCIIRemoved", B("WBA\xC3\xA4" "3A5C\xFF" "55DF123"), "WBA3A5C55DF123"},
  };
  // SpaceBeforeControlKept shows the order of the cleaning: padding is cut first, the trailing
  // \x01 is not padding, so the blank in front of it survives once the control byte is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseAnnouncement(Build(kVehicleAnnouncement, Payload(c.vin, 0x1001, kEID)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->VIN, c.want);
  }
}

TEST(ParseAnnouncement, AddressAndEID) {
  auto v = ParseAnnouncement(Build(kVehicleAnnouncement, Payload(B("WBA3A5C55DF123456"), 0x1001, kEID)));
  ASSERT_TRUE(v);
  // 0x1001 is 4097, and the EID's six bytes become twelve upper-case hex digits with their leading
  // zeros kept.
  EXPECT_EQ(*v, (Vehicle{"WBA3A5C55DF123456", 4097, "001A37BC4D5E"}));
  auto w = ParseAnnouncement(Build(kVehicleAnnouncement, Payload({}, 0xFFFF, {0xAB, 0xCD, 0xEF, 0x09, 0xFF, 0x00})));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->LogicalAddr, 0xFFFF);
  EXPECT_EQ(w->EID, "ABCDEF09FF00");
}

TEST(ParseAnnouncement, PayloadTypeAndLength) {
  const Bytes full = Payload(B("WBA3A5C55DF123456"), 0x0010, kEID);
  // The full payload is exactly the 32-byte minimum, so dropping one byte gives a header that
  // still parses but an announcement that does not.
  ASSERT_EQ(full.size(), 32u);
  const Bytes short31(full.begin(), full.end() - 1);
  EXPECT_TRUE(ParseAnnouncement(Build(kVehicleAnnouncement, full)));
  EXPECT_TRUE(ParseAnnouncement(Build(kVehicleAnnouncement, Payload(B("WBA3A5C55DF123456"), 0x0010, kEID, 1))));
  EXPECT_TRUE(ParseHeader(Build(kVehicleAnnouncement, short31)));
  EXPECT_FALSE(ParseAnnouncement(Build(kVehicleAnnouncement, short31)));
  EXPECT_FALSE(ParseAnnouncement(Build(kVehicleIdentRequest, full)));
  EXPECT_FALSE(ParseAnnouncement(Build(0x0005, full)));
  // A header that promises more than the datagram holds.
  Bytes cut = Build(kVehicleAnnouncement, full);
  // Dropping the last byte leaves the header's length field one greater than the bytes that follow
  // it.
  cut.pop_back();
  EXPECT_FALSE(ParseAnnouncement(cut));
}

}  // namespace
}  // namespace doip
