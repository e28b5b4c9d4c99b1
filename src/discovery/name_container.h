#pragma once
// The service-name map: for each service short name ("heartbeatns", "transferns",
// "transfergray") the server instances last read from ZooKeeper.
#include <absl/status/statusor.h>

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "name_node.pb.h"

namespace vigil {

using NameNodeContent = vigil3::NameNodeContent;

// One server instance.
struct NameInstance {
  std::string ip;
  uint32_t port = 0;
  // "ip:port", the form the connection pools dial.
  std::string Address() const { return ip + ":" + std::to_string(port); }
};

class NameContainer {
 public:
  // One instance chosen uniformly at random among the current instances.
  absl::StatusOr<NameInstance> GetName(const std::string& short_name) const;
  // Copies of all current instances, in list order.
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) const;
  // GetName, with the error logged; no value on error.
  std::optional<NameInstance> GetInstance(const std::string& short_name) const;
  // Replaces the instance list of a service; either list empty leaves it with none.
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& records);
  // A readable dump of both maps for debug lines.
  std::string Dump() const;

 private:
  mutable std::shared_mutex mu_;
  // Full node path of an instance -> its record. Entries are overwritten, never removed:
  // only the lists below say which instances are current.
  std::map<std::string, NameNodeContent> MapNNC;
  // Short name -> full node paths of its current instances, in ZooKeeper's order.
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

}  // namespace vigil
