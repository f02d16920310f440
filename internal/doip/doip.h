// The little of DoIP (ISO 13400-2) the agent speaks itself: the generic
// header, the vehicle identification request, and the car's identity from a
// vehicle announcement. Everything else passes through the agent unread.
//
// Thread rules: no state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace doip {

inline constexpr uint16_t kVehicleIdentRequest = 0x0001;
inline constexpr uint16_t kVehicleAnnouncement = 0x0004;
inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::size_t kAnnouncementMin = 32;

struct Header {
  uint16_t type = 0;
  std::span<const uint8_t> payload;  // exactly payload-length bytes after the header
};

struct Vehicle {
  std::string VIN;          // printable ASCII only
  uint16_t LogicalAddr = 0;
  std::string EID;          // 12 upper-case hex digits

  bool operator==(const Vehicle&) const = default;
};

std::optional<Header> ParseHeader(std::span<const uint8_t> datagram);
std::optional<Vehicle> ParseAnnouncement(std::span<const uint8_t> datagram);
std::vector<uint8_t> Build(uint16_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> VehicleIdentRequest();

}  // namespace doip
