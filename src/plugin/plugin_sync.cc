/*
 * Keeps the set of scheduled plugins equal to the set the server answers with. Each cycle fetches
 * the answer, filters it through Accepted, stops the schedulers whose key is gone and starts one
 * for each new key. The key is the item's whole digest text, so a changed script appears as one
 * plugin gone and another added. Stopped schedulers wait in a list until their last run is over
 * and a later cycle frees them. The maps, the list and the timer pool are shared under mu_, which
 * is never held while waiting for a run.
 */
#include "plugin/plugin_sync.h"

#include <set>

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "plugin/script_names.h"
#include "plugin/verified_copy.h"
#include "util/task_group.h"

namespace vigil {

PluginSync::PluginSync(PluginSyncOptions options) : options_(std::move(options)) {}

PluginSync::~PluginSync() { StopAll(); }

Duration PluginSync::SyncInterval() const {
  return SaturatingSeconds(OrDefault(options_.config->Current()->heartbeat.interval, 60));
}

void PluginSync::syncMinePlugins(TimerPool& timers) {
  // Read once for the life of the job: a heartbeat interval changed later does not alter this
  // schedule. The first sync comes one interval after the call.
  const Duration interval = SyncInterval();
  timers.Add(SaturatingAdd(options_.clock->Now(), interval),
             [this, interval, stop = timers.Token()]() -> std::optional<SysTime> {
               if (stop.stop_requested() || !SyncOnce(stop)) return std::nullopt;
               return SaturatingAdd(options_.clock->Now(), interval);
             });
}

bool PluginSync::SyncOnce(std::stop_token stop) {
  // Comes before the request, so finished schedulers are freed even in cycles where the request
  // fails.
  ReapStopped();
  auto answer = options_.mine(options_.config->Current()->ip);
  if (!answer.ok()) return true;  // logged by the call; nothing changes this cycle

  if (options_.lists) {
    MonitorLists lists;
    for (const auto& p : answer->monitorprocesses())
      lists.MonitorProcesses.push_back({p.processname(), p.processtype()});
    lists.Ports.assign(answer->monitorports().begin(), answer->monitorports().end());
    options_.lists->Publish(std::move(lists));
  }

  // A false result ends the periodic job in syncMinePlugins; plugins already scheduled keep
  // running.
  if (!CleanPluginDir(options_.config->Current()->Plugin.dir, *answer, options_.out)) return false;

  // An answer without items stops every plugin, unlike a failed request, which leaves them alone.
  if (answer->monitoritems_size() > 0) {
    std::map<std::string, MonitorItem> fresh = Accepted(*answer);
    // Keys are collected first because StopPlugin takes mu_ itself and erases from the map being
    // walked.
    std::vector<std::string> gone;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, item] : plugins_) {
        if (!fresh.contains(key)) gone.push_back(key);
      }
    }
    for (const auto& key : gone) StopPlugin(key);
    AddNewPlugins(fresh, stop);
    std::set<std::string> kept;
    for (const auto& [key, item] : fresh) kept.insert(key);
    RemoveStaleVerifiedCopies(options_.config->Current()->Plugin.dir, kept);
  } else {
    INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    std::vector<std::string> all;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, item] : plugins_) all.push_back(key);
    }
    for (const auto& key : all) StopPlugin(key);
    RemoveStaleVerifiedCopies(options_.config->Current()->Plugin.dir, {});
  }
  return true;
}

// Filters an answer in its listed order, so earlier items win. Items without a digest are skipped
// silently; conflicts and items over the limit are counted and logged once per answer.
std::map<std::string, MonitorItem> PluginSync::Accepted(const vigil3::MonitorItemsResponse& answer) const {
  std::map<std::string, MonitorItem> fresh;
  std::map<std::string, std::string> digest_of;  // script name -> digest, first listed
  size_t over_limit = 0, conflicting = 0;
  std::string conflict_name;
  for (const auto& item : answer.monitoritems()) {
    if (item.scriptmd5().empty()) continue;
    const std::vector<std::string> names = SplitScripts(item.scriptname());
    const std::vector<std::string> sums = SplitScripts(item.scriptmd5());
    bool conflict = false;
    // With unequal counts there is no pairing to compare, so the item passes on; PluginRun refuses
    // it when it runs.
    if (names.size() == sums.size()) {
      for (size_t k = 0; k < names.size() && !conflict; ++k) {
        auto it = digest_of.find(names[k]);
        // Scripts of one name share one file in the plugin directory, which can match only one
        // digest. If an earlier item lists a.sh with digest d1, a later one listing a.sh with d2
        // is refused as a whole, including its other scripts.
        if (it != digest_of.end() && it->second != sums[k]) {
          conflict = true;
          if (conflict_name.empty()) conflict_name = names[k];
        }
      }
    }
    if (conflict) {
      ++conflicting;
      continue;
    }
    // A key already accepted does not grow the map, so its repeat is let through at the limit and
    // replaces the earlier item below.
    if (!fresh.contains(item.scriptmd5()) && fresh.size() >= options_.max_plugins) {
      ++over_limit;
      continue;
    }
    if (names.size() == sums.size()) {
      // Recorded only after both checks, so a refused item cannot cause a conflict for the items
      // after it. emplace keeps the first digest.
      for (size_t k = 0; k < names.size(); ++k) digest_of.emplace(names[k], sums[k]);
    }
    fresh[item.scriptmd5()] = item;
  }
  if (conflicting > 0) {
    WARNF(
        "[cron][syncMinePlugins] %d plugins refused: they list a script an earlier item lists with another digest "
        "(first: %s)",
        conflicting, LoggedBody(conflict_name));
  }
  if (over_limit > 0) {
    WARNF("[cron][syncMinePlugins] %d plugins refused: an answer may hold at most %d", over_limit,
          options_.max_plugins);
  }
  return fresh;
}

// The caller must hold mu_. The first call creates the pool, its link to the shutdown and its
// thread; later calls return the same pool and ignore their token until StopAll has taken it away.
TimerPool& PluginSync::PoolLocked(std::stop_token shutdown) {
  if (!pool_) {
    pool_ = std::make_unique<TimerPool>("plugins", *options_.clock, options_.max_running);
    TimerPool* pool = pool_.get();
    // If the shutdown was already requested, the callback runs right here and the pool is stopped
    // before its thread starts.
    shutdown_stops_pool_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        shutdown, std::function<void()>([pool] { pool->Stop(); }));
    pool_thread_ = std::jthread([pool] {
      SetThreadName("plugins");
      pool->Run();
    });
  }
  return *pool_;
}

void PluginSync::AddNewPlugins(const std::map<std::string, MonitorItem>& plugins, std::stop_token stop) {
  for (const auto& [key, given] : plugins) {
    std::lock_guard lk(mu_);
    if (plugins_.contains(key)) continue;  // the running scheduler keeps its item
    // A copy of its own, shared with the scheduler, so the frequency can be corrected before
    // anyone else sees it.
    auto item = std::make_shared<MonitorItem>(given);
    // The scheduler needs a positive frequency for both its random offset and its period, so 0 or
    // less becomes 60 seconds.
    if (item->frequency() <= 0) item->set_frequency(60);
    plugins_[key] = item;
    auto scheduler = std::make_unique<PluginScheduler>(item, options_.scheduler, PoolLocked(stop));
    scheduler->Schedule();
    with_scheduler_[key] = std::move(scheduler);
  }
}

// Only signals the scheduler and parks it in stopped_. Destroying it here would wait for a run in
// progress while mu_ is held, blocking every other user of the maps.
void PluginSync::StopPlugin(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = with_scheduler_.find(key); it != with_scheduler_.end()) {
    it->second->Quit();
    stopped_.push_back(std::move(it->second));
    with_scheduler_.erase(it);
  }
  plugins_.erase(key);
}

void PluginSync::ReapStopped() {
  std::list<std::unique_ptr<PluginScheduler>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = stopped_.begin(); it != stopped_.end();) {
      // A scheduler whose run is still going stays in the list for a later cycle.
      if ((*it)->Done()) {
        ended.push_back(std::move(*it));
        it = stopped_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock (they have ended, so at once).
}

// Moves the shared state into locals under the lock and does the waiting without it. A second
// call, such as the destructor's after an explicit one, finds everything empty and does nothing.
void PluginSync::StopAll() {
  std::map<std::string, std::unique_ptr<PluginScheduler>> running;
  std::list<std::unique_ptr<PluginScheduler>> stopped;
  std::unique_ptr<TimerPool> pool;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  std::jthread thread;
  {
    std::lock_guard lk(mu_);
    running.swap(with_scheduler_);
    stopped.swap(stopped_);
    plugins_.clear();
    pool.swap(pool_);
    link.swap(shutdown_stops_pool_);
    thread.swap(pool_thread_);
  }
  for (auto& [key, s] : running) s->Quit();
  // Destroying the callback waits for one executing on another thread, so its plain pointer to the
  // pool cannot be used after the pool is gone.
  link.reset();
  // The pool's stop kills the scripts still running; Run returns once their runs have.
  if (pool) pool->Stop();
  // Joined before the schedulers are cleared, so no run is left for their destructors to wait for;
  // the pool they refer to is destroyed after them.
  if (thread.joinable()) thread.join();
  running.clear();
  stopped.clear();
}

std::map<std::string, MonitorItem> PluginSync::Plugins() const {
  std::lock_guard lk(mu_);
  std::map<std::string, MonitorItem> out;
  // Copies the items themselves, so the caller shares nothing with the running schedulers.
  for (const auto& [key, item] : plugins_) out[key] = *item;
  return out;
}

int PluginSync::LiveSchedulers() const {
  std::lock_guard lk(mu_);
  int n = 0;
  // Done takes the scheduler's own lock while mu_ is held, as Quit does in StopPlugin; code
  // holding a scheduler's lock must therefore not take mu_. Stopped schedulers count until their
  // last run is over.
  for (const auto& [key, s] : with_scheduler_) n += s->Done() ? 0 : 1;
  for (const auto& s : stopped_) n += s->Done() ? 0 : 1;
  return n;
}

}  // namespace vigil
