/*
 * Reads the children of each service node from ZooKeeper and hands the parsed records to the
 * container, along two paths. FetchZkName also leaves a watch whose firing queues a pool job that
 * calls it again through Rewatch; a periodic job runs RefreshOnce, which reads without watches.
 * InitNameService starts both, and has to store the pool first because the watch handler drops
 * events while there is none. Stop() ends both through a stop request, with the mutex ordering
 * that request against new watches and new jobs.
 */
#include "discovery/name_service.h"

#include <fmt/format.h>

#include "log/logger.h"

namespace vigil {
namespace {

// A child's data as a record: a record that lacks a required field is no record.
absl::Status ParseNameNode(const std::string& data, NameNodeContent& out) {
  // The partial parse accepts a record with required fields missing, so that case reaches the
  // check below and gets an error naming the fields.
  if (!out.ParsePartialFromString(data)) {
    return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  }
  if (!out.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " + out.InitializationErrorString());
  }
  return absl::OkStatus();
}

std::string JoinNames(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

}  // namespace

NameTable NameTableFromConfig(const GlobalConfig& cfg) {
  NameTable t;
  t["heartbeatns"] = cfg.heartbeat.ns;
  t["transferns"] = cfg.transfer.ns;
  if (!cfg.transfer.gray.empty()) t["transfergray"] = cfg.transfer.gray;
  return t;
}

NameService::NameService(NameContainer& container, ZkConnPool& pool, NameServiceOptions options)
    : container_(container), pool_(pool), options_(std::move(options)) {}

NameService::~NameService() { Stop(); }

void NameService::Stop() {
  stop_.request_stop();
  // The watches are moved out under the lock but fired after it is released, because their handler
  // takes the same mutex, which is not recursive. A second call, such as the destructor's after an
  // explicit Stop(), finds the list empty and fires nothing.
  std::vector<std::weak_ptr<ZkWatch>> watches;
  {
    std::lock_guard lk(mu_);
    watches.swap(watches_);
  }
  for (auto& w : watches)
    if (auto p = w.lock()) p->Fire(ZkEvent{"EventNotWatching", ZkState::kUnknown, "", "name service stopped", ""});
}

absl::Status NameService::FetchZkName(const std::string& connstr, const std::string& short_name,
                                      const std::string& full_name) {
  INFOF("[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, connstr: %s", short_name,
        full_name, connstr);
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    ERROR("get zk instance error", ErrorText(conn.status()));
    return conn.status();
  }
  std::shared_ptr<ZkWatch> watch;
  // The watch covers the list of children, not their data: a ZooKeeper child watch fires when
  // children come or go. A record rewritten in place is therefore picked up by the periodic
  // refresh. A failure here returns before the container is touched, so the previous instances
  // stay in use.
  auto children = conn->ChildrenW(full_name, &watch);
  if (!children.ok()) {
    ERRORF("get children %s instance error, err :%v", full_name, ErrorText(children.status()));
    return children.status();
  }
  INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%v", full_name, JoinNames(*children));

  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const auto& child : *children) {
    std::string path = full_name + "/" + child;
    auto data = conn->GetNode(path);
    if (!data.ok()) {
      ERROR("get child data err", ErrorText(data.status()), path);
      // One unreadable child, for example one deleted since the listing, costs only itself. If all
      // of them are skipped, both lists reach SetNameBatch empty and the service is left without
      // instances.
      continue;
    }
    NameNodeContent rec;
    if (absl::Status st = ParseNameNode(*data, rec); !st.ok()) {
      ERROR("parse name node content error", path, ErrorText(st));
      continue;
    }
    paths.push_back(std::move(path));
    records.push_back(std::move(rec));
  }
  container_.SetNameBatch(short_name, paths, records);

  {
    std::lock_guard lk(mu_);
    // Stop() swaps the list under this lock after its stop request: a watch registered
    // after that would never be fired, so none is.
    if (stop_.stop_requested()) return absl::OkStatus();
    // Forget watches that have fired, so the list stays as long as the services.
    std::erase_if(watches_, [](const std::weak_ptr<ZkWatch>& w) { return w.expired(); });
    watches_.push_back(watch);
  }
  // No thread waits for the watch: when it fires, the re-read is a job of the pool (there
  // is none yet only for a read made before InitNameService, which no caller makes).
  watch->Then([this, connstr, short_name, full_name](const ZkEvent& e) {
    // The block above has already released this mutex, so the handler can take it even if it runs
    // as soon as it is attached.
    std::lock_guard lk(mu_);
    // Stop() takes this lock after its stop request: no job is added after that.
    if (stop_.stop_requested() || timers_ == nullptr) return;
    // Due at once, so the ZooKeeper reads happen in a pool job and not inside the handler.
    // Everything is captured by value because the job outlives this call. The stop request is
    // checked again since it can arrive while the job is queued, and the empty return keeps the
    // job from repeating.
    timers_->Add(timers_->clock().Now(), [this, connstr, short_name, full_name, e]() -> std::optional<SysTime> {
      if (!stop_.stop_requested()) Rewatch(connstr, short_name, full_name, e);
      return std::nullopt;
    });
  });
  return absl::OkStatus();
}

void NameService::Rewatch(const std::string& connstr, const std::string& short_name, const std::string& full_name,
                          const ZkEvent& e) {
  INFO("cat watcher", e.ToString());
  // This read sets the next watch; when it fails the service has none until the name
  // service starts again, and the periodic refresh keeps it current meanwhile.
  (void)FetchZkName(connstr, short_name, full_name);
}

// The limit applies to each request, not to the whole read: with 30 seconds and 10 children, the
// 11 requests can take up to 330 seconds together. As in FetchZkName, a failed listing leaves the
// container unchanged and a bad child is skipped.
absl::Status NameService::FetchZkListNameWithTimeout(const std::string& connstr, const std::string& short_name,
                                                     const std::string& full_name, Duration limit) {
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    ERROR("[name_container][FetchZkNameWithTimeout] get zk instance error, connStr=", connstr);
    return conn.status();
  }
  auto children = conn->ListChildrenWithTimeout(full_name, limit);
  if (!children.ok()) {
    ERRORF("[name_container][FetchZkNameWithTimeout] get children %s instance error=%v", full_name,
           ErrorText(children.status()));
    return children.status();
  }
  std::vector<std::string> paths;
  std::vector<NameNodeContent> records;
  for (const auto& child : *children) {
    std::string path = full_name + "/" + child;
    auto data = conn->GetNodeWithTimeout(path, limit);
    if (!data.ok()) {
      ERRORF("[name_container][FetchZkNameWithTimeout] get child data error, fullNode=%s, err=%v", path,
             ErrorText(data.status()));
      continue;
    }
    NameNodeContent rec;
    if (absl::Status st = ParseNameNode(*data, rec); !st.ok()) {
      ERRORF("[name_container][FetchZkNameWithTimeout] parse name node content error, fullNode=%s, err=%v", path,
             ErrorText(st));
      continue;
    }
    paths.push_back(std::move(path));
    records.push_back(std::move(rec));
  }
  container_.SetNameBatch(short_name, paths, records);
  return absl::OkStatus();
}

void NameService::updateNames(const std::string& connstr, const NameTable& table) {
  for (const auto& [short_name, full_name] : table) {
    absl::Status err;
    for (int attempt = 1; attempt <= options_.fetch_attempts; ++attempt) {
      err = FetchZkName(connstr, short_name, full_name);
      if (err.ok()) break;
      // The pause follows each failed attempt, so with the defaults a service that fails 3 times
      // adds about 300 ms before the next one is tried.
      Sleep(options_.retry_pause);
      ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v", attempt, ErrorText(err));
    }
    if (!err.ok()) {
      ERRORF("[update_names]fetch zkName err,  zk_servers:%v, short_name:%v, full_name:%v, err:%v", connstr, short_name,
             full_name, ErrorText(err));
    }
  }
  DEBUG("[update_names]name container info:", container_.Dump());
}

absl::Status NameService::updateListNamesWithTimeout(const std::string& connstr, const NameTable& table,
                                                     Duration limit) {
  // Every service is refreshed on its own: one that fails (a node that is not there, say)
  // must not keep the others stale. The round reports the first failure.
  absl::Status first;
  for (const auto& [short_name, full_name] : table) {
    // Checked between services only: a stop during a read takes effect once that service is done.
    if (stop_.stop_requested()) break;
    absl::Status err = FetchZkListNameWithTimeout(connstr, short_name, full_name, limit);
    if (!err.ok()) {
      ERRORF("[nameservice][updateNamesWithTimeout]fetch node name error: %v, zk server: %s, short name: %s",
             ErrorText(err), connstr, short_name);
      if (first.ok()) first = err;
    }
  }
  DEBUG("[nameservice][updateNamesWithTimeout] name container info:", container_.Dump());
  return first;
}

void NameService::InitNameService(TimerPool& timers) {
  timers_ = &timers;
  ConfigPtr cfg = options_.config->Current();
  NameTable table = cfg ? NameTableFromConfig(*cfg) : NameTable{};
  updateNames(cfg ? cfg->zk : "", table);
  Clock& clock = timers.clock();
  // The first refresh waits a full period because the fill above has just run. Later ones count
  // from the end of a round: with a 300 second period, a round that takes 40 seconds puts the next
  // start 340 seconds after its own, so rounds of this job do not overlap.
  timers.Add(SaturatingAdd(clock.Now(), options_.refresh_period), [this, table, &clock]() -> std::optional<SysTime> {
    if (stop_.stop_requested() || !RefreshOnce(table)) return std::nullopt;
    return SaturatingAdd(clock.Now(), options_.refresh_period);
  });
}

// An error status counts as a finished round: it is logged and the job carries on with the same
// table. Only an exception leads to the restart at the end.
bool NameService::RefreshOnce(const NameTable& table) {
  try {
    ConfigPtr cfg = options_.config->Current();
    std::string zk = cfg ? cfg->zk : "";
    absl::Status st = options_.refresh_round ? options_.refresh_round(zk, table, options_.request_limit)
                                             : updateListNamesWithTimeout(zk, table, options_.request_limit);
    if (!st.ok()) {
      ERRORF("[ns][InitNameService] ZK name service update failed or timeout: %v", ErrorText(st));
    } else {
      DEBUG("[ns][InitNameService] ZK name service updated successfully");
    }
    return true;
  } catch (const std::exception& e) {
    ERRORF("[ns][InitNameService] restart name service after recover error:%v", e.what());
  } catch (...) {
    ERRORF("[ns][InitNameService] restart name service after recover error:%v", "unknown exception");
  }
  // The restart reads the node paths from the configuration again and adds a refresh job of its
  // own. Returning false then ends the calling job; otherwise two refresh jobs would run side by
  // side.
  InitNameService(*timers_);
  return false;
}

}  // namespace vigil
