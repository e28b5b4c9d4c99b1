#pragma once
// The name container as the pools' and the transfer client's name source.
#include "discovery/name_container.h"
#include "rpc/name_source.h"

namespace vigil {

class NameContainerSource : public NameSource {
 public:
  explicit NameContainerSource(NameContainer& names) : names_(names) {}

  // GetInstance: ip, ":" and the port in decimal.
  std::optional<std::string> Instance(const std::string& shortName) override {
    auto inst = names_.GetInstance(shortName);
    if (!inst) return std::nullopt;
    return inst->Address();
  }

  // GetNameBatch turned into "%s:%d" texts.
  bool AllInstances(const std::string& shortName, std::set<std::string>& addrs, std::string& err) override {
    auto batch = names_.GetNameBatch(shortName);
    if (!batch.ok()) {
      err = std::string(batch.status().message());
      return false;
    }
    for (const auto& n : *batch) addrs.insert(n.ip() + ":" + std::to_string(n.port()));
    return true;
  }

 private:
  NameContainer& names_;
};

}  // namespace vigil
