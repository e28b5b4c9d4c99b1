#pragma once
// The processes and ports the heartbeat server asks this host to watch. The plugin sync
// publishes both lists whole after every successful MonitorItems answer; the process and
// port collectors read them. A reader sees the old lists or the new ones, never a mix.
// Before the first answer both lists are empty.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/shared_slot.h"

namespace vigil {

struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;  // 1: by executable name, 2: by command line
  bool operator==(const MonitorProcess&) const = default;
};

struct MonitorLists {
  std::vector<MonitorProcess> MonitorProcesses;
  std::vector<uint32_t> Ports;
};

class PublishedMonitorLists {
 public:
  PublishedMonitorLists() : current_(std::make_shared<const MonitorLists>()) {}

  void Publish(MonitorLists lists) { current_.store(std::make_shared<const MonitorLists>(std::move(lists))); }
  // Never null.
  std::shared_ptr<const MonitorLists> Current() const { return current_.load(); }

 private:
  SharedSlot<const MonitorLists> current_;
};

}  // namespace vigil
