#include "util/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::hours;
using test_support::Eventually;

// A signal given before the sleep, or during it, ends the sleep; a stop ends it with false;
// without either the sleep lasts until its deadline.
TEST(WakeSignalTest, SignalStopOrDeadlineEndsTheSleep) {
  ManualClock clock;
  WakeSignal signal;
  uint64_t seen = signal.Count();

  signal.Notify();  // given before the sleep: not lost
  EXPECT_TRUE(signal.SleepUntil(clock, clock.Now() + hours(1), {}, seen));
  EXPECT_EQ(seen, 1u);

  std::atomic<int> ended{0};
  std::stop_source stop;
  std::thread sleeper([&] {
    EXPECT_TRUE(signal.SleepUntil(clock, clock.Now() + hours(1), stop.get_token(), seen));  // a signal
    ++ended;
    EXPECT_TRUE(signal.SleepUntil(clock, clock.Now() + hours(1), stop.get_token(), seen));  // the deadline
    ++ended;
    EXPECT_FALSE(signal.SleepUntil(clock, clock.Now() + hours(1), stop.get_token(), seen));  // the stop
    ++ended;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  signal.Notify();
  ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(hours(1));
  ASSERT_TRUE(Eventually([&] { return ended.load() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace vigil
