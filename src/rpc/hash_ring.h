#pragma once
// The consistent-hash ring that picks this host's heartbeat server: every member sits on
// the ring 20 times, and a key belongs to the first point strictly after its own hash.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vigil {

// CRC-32 (IEEE 802.3 polynomial, as zlib and Ethernet compute it).
uint32_t Crc32(std::string_view text);

class HashRing {
 public:
  static constexpr int kReplicas = 20;

  // Adds the member's points: CRC-32 of the replica number in decimal followed by the
  // member. A point that coincides with an existing one now belongs to this member.
  void Add(const std::string& member);

  // The member owning `key`; false with err "empty circle" when the ring has no member.
  bool Get(std::string_view key, std::string& member, std::string& err) const;

  bool Empty() const { return points_.empty(); }

 private:
  std::map<uint32_t, std::string> points_;
};

}  // namespace vigil
