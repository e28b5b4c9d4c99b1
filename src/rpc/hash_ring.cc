/*
 * Places members on a sorted map of CRC-32 points and finds a key's owner by searching upward from
 * its hash.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

namespace vigil {

uint32_t Crc32(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<uint32_t>(crc);
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < kReplicas; ++i) points_[Crc32(std::to_string(i) + member)] = member;
}

bool HashRing::Get(std::string_view key, std::string& member, std::string& err) const {
  if (points_.empty()) {
    err = "empty circle";
    return false;
  }
  auto it = points_.upper_bound(Crc32(key));
  // Past the highest point the ring wraps: with points 10 and 20, hash 20 goes to 10.
  if (it == points_.end()) it = points_.begin();
  member = it->second;
  return true;
}

}  // namespace vigil
