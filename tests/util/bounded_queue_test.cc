#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"

namespace vigil {
namespace {

TEST(BoundedQueue, ProducersWaitWhileFullAndOrderIsKept) {
  BoundedQueue<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(i));
  });
  for (int i = 0; i < 100; ++i) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
    EXPECT_LE(q.Size(), 2u);
  }
  producer.join();
}

TEST(BoundedQueue, CloseReleasesWaitersAndDrains) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  int blocked = 2;
  std::thread producer([&] { EXPECT_FALSE(q.Push(blocked)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  producer.join();
  EXPECT_EQ(blocked, 2);  // a refused item stays with its owner
  EXPECT_EQ(q.Pop().value(), 1);
  EXPECT_FALSE(q.Pop());
}

TEST(ManualClock, SleepersWakeAtTheirDeadline) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::thread a([&] {
    clock.SleepFor(std::chrono::seconds(5));
    ++woke;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(std::chrono::seconds(1));
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace vigil
