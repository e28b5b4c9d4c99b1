// The pace of a spool re-send: at most half the rate at which the agent produces samples,
// starting at a random point, and never slower than one chunk per kMaxInterval.
#include "delivery/resend_pace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "support/scripted_random.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// An agent producing `per_second` samples, observed by its pace once a second for `d`.
struct Producer {
  ManualClock clock;
  std::atomic<int64_t> produced{0};
  void Run(ResendPace& pace, Duration d, int64_t per_second) {
    for (auto end = clock.Now() + d; clock.Now() < end;) {
      clock.Advance(seconds(1));
      produced += per_second;
      pace.Observe();
    }
  }
};

TEST(ResendPaceTest, TheIntervalOfAChunkFollowsTheRateProduced) {
  struct Case {
    int64_t per_second;
    int64_t chunk;
    Duration interval;
  } cases[] = {
      {10, 1000, seconds(200)},  // half of 10 samples a second: 1000 samples in 200 s
      {100, 1000, seconds(20)},  // a busy agent drains faster
      {10, 50, seconds(10)},     // a short last chunk waits less
      {1, 1000, minutes(30)},    // 2000 s at the pace, bounded
      {1, 100, minutes(3)},      // a piece: 200 s at the pace, bounded by its share of a chunk's
      {0, 1000, minutes(30)},    // nothing produced: bounded too
  };
  for (const Case& c : cases) {
    Producer p;
    test_support::ScriptedRandom random;
    ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
    p.Run(pace, minutes(11), c.per_second);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(pace.IntervalForTest(c.chunk)), c.interval)
        << c.per_second << "/s, chunk " << c.chunk;
  }
}

TEST(ResendPaceTest, TheFirstChunkStartsAtARandomPointAndTheNextFollowAnIntervalApart) {
  Producer p;
  test_support::ScriptedRandom random({150'000, 30'000});  // milliseconds
  ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
  p.Run(pace, minutes(10), 10);
  EXPECT_EQ(pace.Wait(1000), seconds(150));  // a random point of the first 200 s
  p.Run(pace, seconds(150), 10);
  EXPECT_EQ(pace.Wait(1000), Duration::zero());
  pace.Delivered(1000);
  EXPECT_EQ(pace.Wait(1000), seconds(200));
  // A chunk that fails is tried again at a random point of its interval, so that agents
  // failing together do not retry together.
  p.Run(pace, seconds(200), 10);
  pace.Failed(1000);
  EXPECT_EQ(pace.Wait(1000), seconds(30));
}

TEST(ResendPaceTest, AfterAStartTheRateIsMeasuredForAMinuteFirst) {
  Producer p;
  test_support::ScriptedRandom random({20'000});
  ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
  EXPECT_EQ(pace.Wait(1000), seconds(80));  // the minute, then a random point of another
  p.Run(pace, seconds(30), 10);
  EXPECT_EQ(pace.Wait(1000), seconds(50));
}

// When the servers return, each agent's batch queue sends what it held in memory during its
// last retry pauses: the spool waits until that has passed, then a random part of its
// interval, unless its next chunk was due later anyway.
TEST(ResendPaceTest, AfterTheServersReturnNoChunkStartsBeforeTheBacklogHasGone) {
  struct Case {
    std::string name;
    std::function<void(ResendPace&)> before;  // the pace's state when the servers return
    Duration wait;
  } cases[] = {
      {"no chunk pending", [](ResendPace&) {}, seconds(35 + 10)},
      {"a retry due sooner", [](ResendPace& p) { p.Failed(1000); }, seconds(35 + 20)},
      {"a chunk due later", [](ResendPace& p) { p.Delivered(1000); }, seconds(200)},
      {"held through the outage", [](ResendPace& p) { p.Down(); }, seconds(35 + 10)},
  };
  for (const Case& c : cases) {
    Producer p;
    // The random points drawn, in order: 10 s, then 20 s (after a retry's own draw).
    test_support::ScriptedRandom random({10'000, 20'000});
    ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
    p.Run(pace, minutes(10), 10);  // 1000 samples take 200 s at the pace
    c.before(pace);
    pace.Settle(seconds(35));
    EXPECT_FALSE(pace.MainHeld()) << c.name;
    EXPECT_EQ(pace.Wait(1000), c.wait) << c.name;
    // Once settled, the pace goes on as before.
    p.Run(pace, c.wait, 10);
    EXPECT_EQ(pace.Wait(1000), Duration::zero()) << c.name;
  }
}

// While the batch queue cannot deliver, chunks for the main servers are not tried (they
// would fail, and their retries would bunch up at the servers' return); gray chunks are not
// held by it.
TEST(ResendPaceTest, AnOutageHoldsTheMainChunksUntilTheBatchesGoThroughAgain) {
  Producer p;
  test_support::ScriptedRandom random;
  ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
  p.Run(pace, minutes(10), 10);
  EXPECT_FALSE(pace.MainHeld());
  pace.Down();
  pace.Down();  // told again: still one outage
  p.Run(pace, minutes(30), 10);
  EXPECT_TRUE(pace.MainHeld());
  EXPECT_EQ(pace.Wait(1000), seconds(0));  // the pace itself lets it go: only main is held
  pace.Settle(seconds(35));
  EXPECT_FALSE(pace.MainHeld());
}

// Over a long re-send with random starts, what the pace lets out stays within half of
// what the agent produced, give or take one chunk.
TEST(ResendPaceTest, ALongResendSendsHalfWhatIsProduced) {
  for (int64_t per_second : {3, 10, 40}) {
    Producer p;
    std::mt19937_64 gen(per_second);
    struct GenRandom : Random {
      std::mt19937_64* g;
      int64_t Int(int64_t n) override { return n > 0 ? static_cast<int64_t>((*g)() % static_cast<uint64_t>(n)) : 0; }
    } random;
    random.g = &gen;
    ResendPace pace(p.clock, random, [&] { return p.produced.load(); });
    p.Run(pace, minutes(10), per_second);
    const int64_t before = p.produced.load();
    const SysTime start = p.clock.Now();
    int64_t sent = 0;
    while (p.clock.Now() - start < std::chrono::hours(2)) {
      Duration wait = pace.Wait(1000);
      for (; wait > Duration::zero(); wait -= seconds(1)) p.Run(pace, seconds(1), per_second);
      sent += 1000;
      pace.Delivered(1000);
    }
    const double produced = static_cast<double>(p.produced.load() - before);
    EXPECT_LE(static_cast<double>(sent), ResendPace::kShare * produced + 1000) << per_second;
    EXPECT_GE(static_cast<double>(sent), ResendPace::kShare * produced - 2000) << per_second;
  }
}

}  // namespace
}  // namespace vigil
