/*
 * Runs a blocking queue between a producer thread and the test thread, then a hand-advanced clock
 * with a sleeping thread. The queue tests use capacities far below the number of items, so the
 * producer has to keep waiting for pops. Closing has two sides here: a waiting push gives up,
 * while items already queued can still be popped.
 */
#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/wait.h"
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
  // Nothing signals that the producer has reached Push, so the pause makes it likely to be waiting
  // on the full queue when Close comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  producer.join();
  EXPECT_EQ(blocked, 2);  // a refused item stays with its owner
  EXPECT_EQ(q.Pop().value(), 1);
  EXPECT_FALSE(q.Pop());
}

// A whole list goes in order through a queue smaller than it; a close part-way hands the
// items not yet pushed back to their owner.
TEST(BoundedQueue, PushAllKeepsOrderWaitsForRoomAndReturnsTheRestOnClose) {
  BoundedQueue<std::unique_ptr<int>> q(3);
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 50; ++i) items.push_back(std::make_unique<int>(i));
  size_t pushed = 0;
  std::thread producer([&] { pushed = q.PushAll(items); });
  for (int i = 0; i < 50; ++i) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, i);
    EXPECT_LE(q.Size(), 3u);
  }
  producer.join();
  EXPECT_EQ(pushed, 50u);

  std::vector<std::unique_ptr<int>> more;
  for (int i = 0; i < 5; ++i) more.push_back(std::make_unique<int>(100 + i));
  std::thread blocked([&] { pushed = q.PushAll(more); });
  // Size 3 means 100, 101 and 102 are in and the producer is held up at 103, so the close falls
  // part-way through the list.
  ASSERT_TRUE(test_support::Eventually([&] { return q.Size() == 3u; }));
  q.Close();
  blocked.join();
  EXPECT_EQ(pushed, 3u);
  ASSERT_TRUE(more[3] && more[4]);
  EXPECT_EQ(*more[3], 103);
  EXPECT_EQ(*more[4], 104);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**q.Pop(), 100 + i);
  EXPECT_FALSE(q.Pop());
}

TEST(ManualClock, SleepersWakeAtTheirDeadline) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::thread a([&] {
    clock.SleepFor(std::chrono::seconds(5));
    ++woke;
  });
  // The sleep must have begun before time moves, or its five seconds would count from a later
  // start.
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
