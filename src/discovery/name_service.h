#pragma once
// Keeps the name container filled from ZooKeeper: a blocking fill at start-up, a watch per
// service that re-reads it when its children change, and a refresh of every service on a
// fixed period with a time limit per request.
#include <absl/status/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "config/runtime_config.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "util/clock.h"
#include "util/task_group.h"
#include "util/timer_pool.h"

namespace vigil {

// Short name -> full name (the service node path).
using NameTable = std::map<std::string, std::string>;

// "heartbeatns" from heartbeat.ns, "transferns" from transfer.ns, and "transfergray" from
// transfer.gray when that is set.
NameTable NameTableFromConfig(const GlobalConfig& cfg);

struct NameServiceOptions {
  // Where the ZooKeeper servers are read at every refresh and the node paths at start.
  const RuntimeConfig* config = &ProcessConfig();
  Duration refresh_period = std::chrono::seconds(300);
  Duration request_limit = std::chrono::seconds(30);
  int fetch_attempts = 3;
  Duration retry_pause = std::chrono::milliseconds(100);
  // One refresh round; empty means updateListNamesWithTimeout. Tests put a failing one
  // here.
  std::function<absl::Status(const std::string& zk, const NameTable& table, Duration limit)> refresh_round;
};

class NameService {
 public:
  NameService(NameContainer& container, ZkConnPool& pool, NameServiceOptions options = {});
  // Stops the refresh and watch tasks and waits for them.
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Builds the table from the current configuration, fills the container (blocking) and
  // starts the refresh: a job of `timers` when one is given (it must run on the system
  // clock, stop before this service is destroyed and outlive this service's Stop()), else
  // a task of its own. With `timers`, the re-read after a watch fires is a job of it too.
  void InitNameService(TimerPool* timers = nullptr);

  // Reads a service with its children watched; it is read again when the watch fires.
  absl::Status FetchZkName(const std::string& connstr, const std::string& short_name, const std::string& full_name);
  // Reads a service with a time limit per request and no watch.
  absl::Status FetchZkListNameWithTimeout(const std::string& connstr, const std::string& short_name,
                                          const std::string& full_name, Duration limit);
  // The start-up fill: every name, three attempts each.
  void updateNames(const std::string& connstr, const NameTable& table);
  // One refresh round: every service, each on its own; returns the first failure.
  absl::Status updateListNamesWithTimeout(const std::string& connstr, const NameTable& table, Duration limit);

  // Ends the tasks and waits for them: sleeping ones wake, waiting watch tasks return
  // without re-reading.
  void Stop();

 private:
  void RefreshLoop(NameTable table);
  // One refresh round of the loop; false after an exception, when the service has been
  // started again.
  bool RefreshOnce(const NameTable& table);
  void WatchLoop(std::string connstr, std::string short_name, std::string full_name, std::shared_ptr<ZkWatch> w,
                 std::stop_token stop);
  // After a watch fired: logs the event and reads the service again, watching it anew.
  void Rewatch(const std::string& connstr, const std::string& short_name, const std::string& full_name,
               const ZkEvent& e);
  // Sleeps `d`; false when the service is stopping.
  bool Sleep(Duration d) { return SystemClock().SleepFor(d, tasks_.Token()); }

  NameContainer& container_;
  ZkConnPool& pool_;
  const NameServiceOptions options_;

  std::mutex mu_;
  std::vector<std::weak_ptr<ZkWatch>> watches_;  // guarded by mu_
  TimerPool* timers_ = nullptr;                  // set once by InitNameService
  // Last: stopped and joined before the members above are destroyed.
  TaskGroup tasks_;
};

}  // namespace vigil
