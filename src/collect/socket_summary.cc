/*
 * Tallies the listing by first field and copies over only the seeded states; find, unlike
 * operator[], adds no other state to the map.
 */
#include "collect/socket_summary.h"

#include "collect/pipeline_rules.h"

namespace vigil {

std::map<std::string, double> SocketStateCounts(std::string_view listing) {
  std::map<std::string, double> counts{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (const auto& [state, n] : CountByFirstField(listing)) {
    if (auto it = counts.find(state); it != counts.end()) it->second = static_cast<double>(n);
  }
  return counts;
}

}  // namespace vigil
