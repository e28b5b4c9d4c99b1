#pragma once
// What the connection pools and the transfer client ask of the name service.
#include <optional>
#include <set>
#include <string>

namespace vigil {

class NameSource {
 public:
  virtual ~NameSource() = default;
  // One instance of the service, chosen at random, as "ip:port"; empty when there is
  // none (the cause has been logged).
  virtual std::optional<std::string> Instance(const std::string& shortName) = 0;
  // Every current instance as "ip:port"; false with the lookup error.
  virtual bool AllInstances(const std::string& shortName, std::set<std::string>& addrs, std::string& err) = 0;
};

// GetAllServiceAddr: the address set of a service; false (and an empty set) with the
// lookup error on failure.
inline bool GetAllServiceAddr(NameSource& names, const std::string& shortName, std::set<std::string>& addrs,
                              std::string& err) {
  addrs.clear();
  if (names.AllInstances(shortName, addrs, err)) return true;
  addrs.clear();
  return false;
}

}  // namespace vigil
