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
#include <stop_token>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "config/runtime_config.h"
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"
#include "util/clock.h"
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
  // Stops the service (see Stop).
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Builds the table from the current configuration, fills the container (blocking) and
  // adds the refresh to `timers`, which must stop before this service is destroyed and
  // outlive this service's Stop(). The refresh is scheduled on the pool's clock.
  void InitNameService(TimerPool& timers);

  // Reads a service with its children watched; it is read again, as a job of the pool
  // InitNameService was given, when the watch fires.
  absl::Status FetchZkName(const std::string& connstr, const std::string& short_name, const std::string& full_name);
  // Reads a service with a time limit per request and no watch.
  absl::Status FetchZkListNameWithTimeout(const std::string& connstr, const std::string& short_name,
                                          const std::string& full_name, Duration limit);
  // The start-up fill: every name, three attempts each.
  void updateNames(const std::string& connstr, const NameTable& table);
  // One refresh round: every service, each on its own; returns the first failure.
  absl::Status updateListNamesWithTimeout(const std::string& connstr, const NameTable& table, Duration limit);

  // Ends the refresh and the re-reads at their next run (the pool is not waited for)
  // and a start-up fill at its next pause; fires the watches still set, so that their
  // ZooKeeper callbacks add nothing more.
  void Stop();

 private:
  // One refresh round; false after an exception, when the service has been started
  // again.
  bool RefreshOnce(const NameTable& table);
  // After a watch fired: logs the event and reads the service again, watching it anew.
  void Rewatch(const std::string& connstr, const std::string& short_name, const std::string& full_name,
               const ZkEvent& e);
  // Sleeps `d` on the system clock (the start-up fill's pauses); false when the service
  // is stopping.
  bool Sleep(Duration d) { return SystemClock().SleepFor(d, stop_.get_token()); }

  NameContainer& container_;
  ZkConnPool& pool_;
  const NameServiceOptions options_;

  std::mutex mu_;
  std::vector<std::weak_ptr<ZkWatch>> watches_;  // guarded by mu_
  TimerPool* timers_ = nullptr;                  // set by InitNameService
  // Requested by Stop(): the jobs of the pool end at their next run, the start-up fill
  // at its next pause.
  std::stop_source stop_;
};

}  // namespace vigil
