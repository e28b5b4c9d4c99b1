#include "plugin/plugin_scheduler.h"

#include "log/logger.h"
#include "util/task_group.h"

namespace vigil {

PluginScheduler::PluginScheduler(std::shared_ptr<const MonitorItem> item, SchedulerEnv env, std::stop_token shutdown)
    : item_(std::move(item)),
      env_(std::move(env)),
      shutdown_(std::move(shutdown)),
      quit_wakes_(quit_.get_token(), std::function<void()>([this] { wake_.request_stop(); })),
      shutdown_wakes_(shutdown_, std::function<void()>([this] { wake_.request_stop(); })) {}

PluginScheduler::~PluginScheduler() {
  Quit();
  if (thread_.joinable()) thread_.join();
}

void PluginScheduler::Schedule() {
  done_.store(false);
  thread_ = std::jthread([this] {
    SetThreadName("plugin");
    Loop();
    done_.store(true);
  });
}

void PluginScheduler::Loop() {
  Clock& clock = *env_.clock;
  const MonitorItem& item = *item_;
  const Duration period = SaturatingSeconds(item.frequency());
  env_.random->Reseed();
  const int64_t offset = env_.random->Int(item.frequency());
  INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", item.scriptname(), offset);
  // A quit during the offset ends the wait early: the first wait after it would notice the
  // quit anyway, before any run.
  const std::stop_token wake = wake_.get_token();
  if (!clock.SleepFor(SaturatingSeconds(offset), wake)) return;

  const SysTime start = clock.Now();
  SysTime tick = SaturatingAdd(start, period);  // the next tick on the grid
  SysTime wake_at = tick;
  while (true) {
    if (!clock.SleepUntil(wake_at, wake)) return;  // Quit or shutdown: also when a tick is due
    env_.run(item, shutdown_);
    const SysTime end = clock.Now();
    const SysTime following = SaturatingAdd(tick, period);
    if (following > end) {
      tick = following;
      wake_at = tick;
    } else {
      // Ticks fell due during the run: one was held and is taken now; the others are lost,
      // so the one after comes on the grid after the last of them.
      const auto behind = (end - start) / period;
      tick = start + behind * period;
      wake_at = end;
    }
  }
}

}  // namespace vigil
