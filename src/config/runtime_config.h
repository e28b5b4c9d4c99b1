#pragma once
// The configuration in force while the agent runs. Records are immutable once published;
// every change makes a new record from the one in force and publishes it whole:
// - the values the agent settles itself while it runs: the host address it learned, the
//   /debug overrides of transfer.ns and zk, the fall-back periods it applies;
// - a reload, which takes the file's reloadable keys (config_fields.h) and keeps the rest
//   as they were at start.
// The agent owns one and hands it to the subsystems that read keys at each use; a
// subsystem that reads a key only once takes its value when it is built.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "util/shared_slot.h"

namespace vigil {

class RuntimeConfig {
 public:
  RuntimeConfig() = default;
  explicit RuntimeConfig(ConfigPtr started) { Reset(std::move(started)); }
  RuntimeConfig(const RuntimeConfig&) = delete;
  RuntimeConfig& operator=(const RuntimeConfig&) = delete;

  // The record in force (null before the first one).
  ConfigPtr Current() const { return current_.load(); }

  // A record as at start: in force, and the source of the keys that reloads keep. Forgets
  // a learned address.
  void Reset(ConfigPtr started);

  // Publishes a copy of the record in force changed by `change`. Changes are serialised,
  // so none is lost to another; nothing happens before the first record.
  void Change(const std::function<void(GlobalConfig&)>& change);

  // Settles a fall-back: when `needed` holds for the record in force, publishes it changed
  // by `change`, checking `needed` again on the record it changes (a reload meanwhile
  // may have mended it). Returns the record in force afterwards; a record that needs
  // nothing is left as it is.
  ConfigPtr Settle(const std::function<bool(const GlobalConfig&)>& needed,
                   const std::function<void(GlobalConfig&)>& change);

  // The host address learned because the file gives none: in force at once, and kept by
  // every reload whose file gives no valid address either.
  void SetLearnedIp(const std::string& ip);

  // A reload: the reloadable keys of `loaded`, every other key as at start; the /debug
  // overrides end. A file without a valid address keeps the learned one. Returns what the
  // reload's log line should add ("" when nothing was kept).
  std::string Reload(const GlobalConfig& loaded);

 private:
  mutable std::mutex mu_;  // serialises the writers; readers only load current_
  SharedSlot<const GlobalConfig> current_;
  ConfigPtr started_;       // guarded by mu_
  std::string learned_ip_;  // guarded by mu_
};

// True for text that holds a dotted IPv4 address (what the agent accepts as "ip").
bool LooksLikeIpv4(const std::string& ip);

// The reloadable keys as dotted paths in table order ("ip", "Plugin.dir", "collector"...):
// a section taken whole by a reload is listed by its own name.
std::vector<std::string> ReloadableKeys();

// The process's configuration: loaded by the start-up, handed to the agent, read by the
// configuration routes. Never destroyed: detached tasks read it while the process exits.
RuntimeConfig& ProcessConfig();
// ProcessConfig().Current(): for the places that assemble the agent and for tests.
ConfigPtr Config();

}  // namespace vigil
