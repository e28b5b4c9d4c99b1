/*
 * Checks the wrapper that puts a time limit on filesystem queries, which can block for good on a
 * dead mount. Calls run on worker threads; when one overruns, the caller gets an error and the
 * worker stays stuck until the query returns. Until then the path counts as pending and further
 * calls for it fail at once. A fake whose "/hung" call blocks until Release() makes this
 * repeatable, and the real query is tried on the root.
 */
#include "procfs/statfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace vigil {
namespace {

using namespace std::chrono_literals;

// Answers at once, except for "/hung", which waits until released.
class SlowStatFs : public StatFs {
 public:
  bool Stat(const std::string& path, FsStats& out, std::string& err) override {
    if (path == "/hung") {
      std::unique_lock lk(mu_);
      // The wait gives up the mutex, so Release() can take it. The flag also lets calls made after
      // the release pass straight through.
      cv_.wait(lk, [&] { return released_; });
    }
    if (path == "/gone") {
      err = "statfs /gone: no such file or directory";
      return false;
    }
    // The path length serves as a recognisable answer: "/data" gives 5, which shows that the
    // result belongs to the path asked for.
    out.Blocks = path.size();
    return true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(TimedStatFsTest, AHungCallGivesUpWithoutHoldingUpOthers) {
  SlowStatFs slow;
  TimedStatFs timed(slow, 50ms);
  FsStats st;
  std::string err;
  EXPECT_FALSE(timed.Stat("/hung", st, err));
  EXPECT_EQ(err, "statfs /hung: no answer within 50 ms");
  EXPECT_TRUE(timed.Stat("/data", st, err)) << err;
  EXPECT_EQ(st.Blocks, 5u);
  // While the first call is stuck, the same path fails at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(timed.Stat("/hung", st, err));
  // Waiting for the limit again would take at least 50 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  // Still one: the refused second call did not start another query.
  EXPECT_EQ(timed.Pending(), 1u);

  slow.Release();
  // The worker finishes in its own time after the release, so this polls, for about a second at
  // least before giving up.
  for (int i = 0; i < 200 && timed.Pending() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timed.Pending(), 0u);
  EXPECT_TRUE(timed.Stat("/hung", st, err)) << err;
}

TEST(TimedStatFsTest, CallsReuseOneWorkerUntilOneIsStuck) {
  SlowStatFs slow;
  TimedStatFs timed(slow, 50ms);
  FsStats st;
  std::string err;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(timed.Stat("/data" + std::to_string(i), st, err)) << err;
  // Twenty calls one after another need a single worker, as each finds it idle again.
  EXPECT_EQ(timed.WorkersForTest(), 1);
  EXPECT_FALSE(timed.Stat("/hung", st, err));
  // The stuck worker stays in its call; the next call gets a worker of its own.
  EXPECT_TRUE(timed.Stat("/data", st, err)) << err;
  EXPECT_EQ(timed.WorkersForTest(), 2);
  slow.Release();
  for (int i = 0; i < 200 && timed.Pending() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timed.Pending(), 0u);
}

TEST(TimedStatFsTest, PassesErrorsThrough) {
  SlowStatFs slow;
  // The longer limit keeps a slow machine from turning the expected error into a timeout.
  TimedStatFs timed(slow, 1s);
  FsStats st;
  std::string err;
  EXPECT_FALSE(timed.Stat("/gone", st, err));
  EXPECT_EQ(err, "statfs /gone: no such file or directory");
}

TEST(RealStatFsTest, MeasuresTheRootFilesystem) {
  RealStatFs real;
  FsStats st;
  std::string err;
  ASSERT_TRUE(real.Stat("/", st, err)) << err;
  EXPECT_GT(st.Blocks, 0u);
  EXPECT_GT(st.Frsize, 0u);
  EXPECT_FALSE(real.Stat("/nonexistent-mount-point", st, err));
  EXPECT_NE(err.find("statfs /nonexistent-mount-point: "), std::string::npos);
}

}  // namespace
}  // namespace vigil
