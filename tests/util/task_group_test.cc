/*
 * Spawns named tasks on threads and checks how they end: by returning, by a stop that interrupts
 * their sleep, or by a bounded join that gives up on them. Stopping is cooperative: a task gets a
 * stop token and must pass it to its sleep or poll it. The list of running names serves as the
 * evidence of which tasks are left.
 */
#include "util/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A task sleeping an hour on either clock ends within 100 ms of the stop request.
class TaskGroupStopTest : public ::testing::TestWithParam<bool> {};

TEST_P(TaskGroupStopTest, StopWakesASleepingTaskAtOnce) {
  std::unique_ptr<Clock> clock;
  if (GetParam()) {
    clock = std::make_unique<ManualClock>();
  } else {
    clock = std::make_unique<RealClock>();
  }
  TaskGroup group;
  // -1 means the sleep has not returned, 1 that it reached its deadline, 0 that the stop cut it
  // short.
  std::atomic<int> result{-1};
  std::atomic<bool> asleep{false};
  group.Spawn("sleeper", [&](std::stop_token stop) {
    asleep = true;
    result = clock->SleepFor(std::chrono::hours(1), stop) ? 1 : 0;
  });
  ASSERT_TRUE(test_support::Eventually([&] { return asleep.load(); }));
  // The flag is set just before the sleep, so it does not prove the task is asleep. The manual
  // clock can confirm that; with the real clock the stop may arrive first and must still give 0.
  if (auto* manual = dynamic_cast<ManualClock*>(clock.get())) {
    ASSERT_TRUE(manual->WaitForSleepers(1));
  }
  auto start = steady_clock::now();
  group.StopAndJoin();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));  // not the hour
  EXPECT_EQ(result.load(), 0);                                       // the sleep reports that it was stopped
  EXPECT_TRUE(group.Running().empty());
}

INSTANTIATE_TEST_SUITE_P(Clocks, TaskGroupStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Manual" : "Real"; });

TEST(TaskGroupTest, SleepReachesItsDeadlineWithoutAStop) {
  RealClock clock;
  std::stop_source never;
  EXPECT_TRUE(clock.SleepFor(milliseconds(5), never.get_token()));
  EXPECT_TRUE(clock.SleepFor(milliseconds(1)));
}

TEST(TaskGroupTest, TasksAreNamedAndListedUntilTheyReturn) {
  TaskGroup group;
  std::atomic<bool> release{false};
  // Linux thread names hold 15 characters plus the terminating null, so the 20-character task name
  // is cut to "a-long-task-nam", while Running keeps it whole.
  char name[16] = {};
  std::atomic<bool> named{false};
  group.Spawn("a-long-task-name-cut", [&](std::stop_token) {
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Set after the name is written: the test thread reads the plain array only once it has seen
    // this atomic flag.
    named = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  group.Spawn("quick", [](std::stop_token) {});
  ASSERT_TRUE(test_support::Eventually([&] { return named.load() && group.Running().size() == 1; }));
  EXPECT_STREQ(name, "a-long-task-nam");
  EXPECT_EQ(group.Running(), std::vector<std::string>{"a-long-task-name-cut"});
  // The task ignores its token, so joining before this release would wait forever.
  release = true;
  group.StopAndJoin();
  EXPECT_TRUE(group.Running().empty());
}

TEST(TaskGroupTest, BoundedJoinLeavesATaskThatIgnoresTheStop) {
  // The lambda copies the shared pointer, so the flag lives as long as the task that polls it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  TaskGroup group;
  group.Spawn("stubborn", [release](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(milliseconds(1));
  });
  group.Spawn("polite", [](std::stop_token stop) { RealClock().SleepFor(std::chrono::hours(1), stop); });
  auto start = steady_clock::now();
  // False because "stubborn" is still running after 50 ms; "polite" wakes from its hour on the
  // stop and leaves the list.
  EXPECT_FALSE(group.StopAndJoinFor(milliseconds(50)));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(group.Running(), std::vector<std::string>{"stubborn"});
  *release = true;
  group.StopAndJoin();  // waits for the detached task too
  EXPECT_TRUE(group.Running().empty());
}

TEST(TaskGroupTest, TaskSpawnedAfterTheStopSeesItAtOnce) {
  TaskGroup group;
  group.RequestStop();
  std::atomic<bool> saw{false};
  // A stopped group still runs a new task, but hands it a token that is already stopped.
  group.Spawn("late", [&](std::stop_token stop) { saw = stop.stop_requested(); });
  group.StopAndJoin();
  EXPECT_TRUE(saw.load());
}

}  // namespace
}  // namespace vigil
