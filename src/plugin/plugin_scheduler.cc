#include "plugin/plugin_scheduler.h"

#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

PluginScheduler::PluginScheduler(std::shared_ptr<const MonitorItem> item, SchedulerEnv env, TimerPool& pool)
    : item_(std::move(item)), env_(std::move(env)), pool_(pool) {}

PluginScheduler::~PluginScheduler() {
  std::unique_lock lk(state_->mu);
  state_->quit = true;
  state_->cv.wait(lk, [&] { return !state_->running; });
}

void PluginScheduler::Quit() {
  std::lock_guard lk(state_->mu);
  state_->quit = true;
}

bool PluginScheduler::Done() const {
  std::lock_guard lk(state_->mu);
  if (!state_->scheduled || state_->ended) return true;
  return (state_->quit || pool_.Token().stop_requested()) && !state_->running;
}

void PluginScheduler::Schedule() {
  Clock& clock = *env_.clock;
  const std::shared_ptr<const MonitorItem> item = item_;
  const Duration period = SaturatingSeconds(item->frequency());
  env_.random->Reseed();
  const int64_t offset = env_.random->Int(item->frequency());
  INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", LoggedBody(item->scriptname()), offset);
  {
    std::lock_guard lk(state_->mu);
    state_->scheduled = true;
  }
  // The ticker starts after the offset: its first tick is one period later.
  const SysTime start = SaturatingAdd(clock.Now(), SaturatingSeconds(offset));
  struct Ticker {
    SysTime start;
    SysTime tick;  // the next tick on the grid
  };
  auto ticker = std::make_shared<Ticker>(Ticker{start, SaturatingAdd(start, period)});
  pool_.Add(
      ticker->tick,
      [state = state_, item, run = env_.run, &clock, period, ticker, stop = pool_.Token()]() -> std::optional<SysTime> {
        {
          std::lock_guard lk(state->mu);
          if (state->quit || stop.stop_requested()) {
            state->ended = true;
            return std::nullopt;  // Quit or shutdown: also when a tick is due
          }
          state->running = true;
        }
        run(*item, stop);
        {
          std::lock_guard lk(state->mu);
          state->running = false;
        }
        state->cv.notify_all();
        const SysTime end = clock.Now();
        const SysTime following = SaturatingAdd(ticker->tick, period);
        if (following > end) {
          ticker->tick = following;
          return ticker->tick;
        }
        // Ticks fell due during the run: one was held and is taken now; the others are lost,
        // so the one after comes on the grid after the last of them.
        const auto behind = (end - ticker->start) / period;
        ticker->tick = ticker->start + behind * period;
        return end;
      });
}

}  // namespace vigil
