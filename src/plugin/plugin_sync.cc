#include "plugin/plugin_sync.h"

#include "config/global_config.h"
#include "log/logger.h"

namespace vigil {

PluginSync::PluginSync(PluginSyncOptions options) : options_(std::move(options)) {}

PluginSync::~PluginSync() { StopAll(); }

namespace {
Duration SyncInterval() { return SaturatingSeconds(OrDefault(Config()->heartbeat.interval, 60)); }
}  // namespace

void PluginSync::syncMinePlugins(std::stop_token stop) {
  const Duration interval = SyncInterval();
  while (true) {
    if (!options_.clock->SleepFor(interval, stop)) return;
    if (!SyncOnce(stop)) return;
  }
}

void PluginSync::AddSyncJob(TimerPool& timers) {
  const Duration interval = SyncInterval();
  timers.Add(SaturatingAdd(options_.clock->Now(), interval),
             [this, interval, stop = timers.Token()]() -> std::optional<SysTime> {
               if (stop.stop_requested() || !SyncOnce(stop)) return std::nullopt;
               return SaturatingAdd(options_.clock->Now(), interval);
             });
}

bool PluginSync::SyncOnce(std::stop_token stop) {
  ReapStopped();
  auto answer = options_.mine(Config()->ip.Get());
  if (!answer.ok()) return true;  // logged by the call; nothing changes this cycle

  if (options_.lists) {
    MonitorLists lists;
    for (const auto& p : answer->monitorprocesses())
      lists.MonitorProcesses.push_back({p.processname(), p.processtype()});
    lists.Ports.assign(answer->monitorports().begin(), answer->monitorports().end());
    options_.lists->Publish(std::move(lists));
  }

  if (!CleanPluginDir(Config()->Plugin.dir, *answer, options_.out)) return false;

  if (answer->monitoritems_size() > 0) {
    std::map<std::string, MonitorItem> fresh;
    for (const auto& item : answer->monitoritems()) {
      if (!item.scriptmd5().empty()) fresh[item.scriptmd5()] = item;
    }
    std::vector<std::string> gone;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, item] : plugins_) {
        if (!fresh.contains(key)) gone.push_back(key);
      }
    }
    for (const auto& key : gone) StopPlugin(key);
    AddNewPlugins(fresh, stop);
  } else {
    INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    std::vector<std::string> all;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, item] : plugins_) all.push_back(key);
    }
    for (const auto& key : all) StopPlugin(key);
  }
  return true;
}

void PluginSync::AddNewPlugins(const std::map<std::string, MonitorItem>& plugins, std::stop_token stop) {
  for (const auto& [key, given] : plugins) {
    std::lock_guard lk(mu_);
    if (plugins_.contains(key)) continue;  // the running scheduler keeps its item
    auto item = std::make_shared<MonitorItem>(given);
    if (item->frequency() <= 0) item->set_frequency(60);
    plugins_[key] = item;
    auto scheduler = std::make_unique<PluginScheduler>(item, options_.scheduler, stop);
    scheduler->Schedule();
    with_scheduler_[key] = std::move(scheduler);
  }
}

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

void PluginSync::StopAll() {
  std::map<std::string, std::unique_ptr<PluginScheduler>> running;
  std::list<std::unique_ptr<PluginScheduler>> stopped;
  {
    std::lock_guard lk(mu_);
    running.swap(with_scheduler_);
    stopped.swap(stopped_);
    plugins_.clear();
  }
  for (auto& [key, s] : running) s->Quit();
  // The destructors join: a run in progress ends first (the shutdown kills its script).
}

std::map<std::string, MonitorItem> PluginSync::Plugins() const {
  std::lock_guard lk(mu_);
  std::map<std::string, MonitorItem> out;
  for (const auto& [key, item] : plugins_) out[key] = *item;
  return out;
}

int PluginSync::LiveSchedulers() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [key, s] : with_scheduler_) n += s->Done() ? 0 : 1;
  for (const auto& s : stopped_) n += s->Done() ? 0 : 1;
  return n;
}

}  // namespace vigil
