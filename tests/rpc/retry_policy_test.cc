/*
 * Drives RetryPolicy::Run with scripted random values and lambdas that record what they are given,
 * so no test really waits. A failed try is reported; if attempts remain, the optional stop
 * question and then a random pause come before the next try. Success, a stop or the last attempt
 * ends the run. Each table row fixes the inputs and the exact tries, failures, pauses and
 * generator calls that must come out.
 */
#include "rpc/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "support/scripted_random.h"

namespace vigil {
namespace {

using std::chrono::seconds;

// The scripted values, with every call to the generator written down in order.
class RecordingRandom : public test_support::ScriptedRandom {
 public:
  using ScriptedRandom::ScriptedRandom;
  // Writes down the bound before drawing, so the table can tell a draw below 5 from one below 30.
  int64_t Int(int64_t n) override {
    calls.push_back("Int(" + std::to_string(n) + ")");
    return ScriptedRandom::Int(n);
  }
  // The call is only written down, not passed to the base class.
  void Reseed() override { calls.push_back("Reseed"); }
  std::vector<std::string> calls;
};

// Zero can stand for "never" because the counts it is compared with are raised before the
// comparison and so start at 1.
constexpr int kNever = 0;

struct RetryCase {
  const char* name;
  std::vector<int64_t> script;   // values of the random source
  int deliveredAt;               // the try (1-based) that succeeds; kNever: none does
  int stopInPause = kNever;      // the pause (1-based) during which the caller is stopped
  int stopBeforeRetry = kNever;  // the retry (1-based) before which StopBeforeRetry answers true
  bool askBeforeRetry = false;   // StopBeforeRetry is set
  int attempts = RetryPolicy::kAttempts;
  // Expected:
  bool delivered;
  std::vector<int> tries;  // attempt numbers passed to the try, in order
  std::vector<int> failures;
  std::vector<int64_t> pauses;  // in seconds
  // A retry counts from before its pause: a run stopped in the first pause has one retry although
  // no second try was made.
  int64_t retries;
  std::vector<std::string> calls;
};

// A pause is the scripted value modulo its bound: 7 with bound 5 gives 2, 31 with bound 30 gives
// 1. Rows are filled by position, so their values must follow the declared order of the fields.
TEST(RetryPolicyTest, Table) {
  const std::vector<std::string> both = {"Reseed", "Int(5)", "Reseed", "Int(30)"};
  const std::vector<RetryCase> cases = {
      {"first try delivers", {}, 1, kNever, kNever, false, 3, true, {0}, {}, {}, 0, {}},
      {"second try delivers", {3}, 2, kNever, kNever, false, 3, true, {0, 1}, {0}, {3}, 1, {"Reseed", "Int(5)"}},
      {"every try fails", {7, 29}, kNever, kNever, kNever, false, 3, false, {0, 1, 2}, {0, 1, 2}, {2, 29}, 2, both},
      {"third try delivers", {4, 31}, 3, kNever, kNever, false, 3, true, {0, 1, 2}, {0, 1}, {4, 1}, 2, both},
      {"stopped in the first pause", {2}, kNever, 1, kNever, false, 3, false, {0}, {0}, {2}, 1, {"Reseed", "Int(5)"}},
      {"stopped in the second pause", {1, 9}, kNever, 2, kNever, false, 3, false, {0, 1}, {0, 1}, {1, 9}, 2, both},
      {"stopped before the first retry", {1, 9}, kNever, kNever, 1, true, 3, false, {0}, {0}, {}, 0, {}},
      {"stopped before the second retry",
       {1, 9},
       kNever,
       kNever,
       2,
       true,
       3,
       false,
       {0, 1},
       {0, 1},
       {1},
       1,
       {"Reseed", "Int(5)"}},
      {"asked before every retry, never stopped",
       {1, 9},
       kNever,
       kNever,
       kNever,
       true,
       3,
       false,
       {0, 1, 2},
       {0, 1, 2},
       {1, 9},
       2,
       both},
      {"a single try", {}, kNever, kNever, kNever, false, 1, false, {0}, {0}, {}, 0, {}},
      {"four tries: later pauses are bounded like the third",
       {0, 5, 6},
       kNever,
       kNever,
       kNever,
       false,
       4,
       false,
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       {0, 5, 6},
       3,
       {"Reseed", "Int(5)", "Reseed", "Int(30)", "Reseed", "Int(30)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRandom random(c.script);
    std::vector<int64_t> pauses;
    RetryPolicy policy(
        random,
        [&](Duration d) {
          pauses.push_back(std::chrono::duration_cast<seconds>(d).count());
          // False stands for a caller stopped during the pause and makes Run give up without
          // another try.
          return static_cast<int>(pauses.size()) != c.stopInPause;
        },
        c.attempts);
    int asked = 0;
    if (c.askBeforeRetry) policy.StopBeforeRetry([&] { return ++asked == c.stopBeforeRetry; });
    std::atomic<int64_t> retries{0};
    std::vector<int> tries, failures;
    bool delivered = policy.Run(
        retries,
        [&](int attempt) {
          tries.push_back(attempt);
          return static_cast<int>(tries.size()) == c.deliveredAt ? absl::OkStatus() : absl::UnavailableError("down");
        },
        [&](int attempt, const absl::Status& st) {
          EXPECT_EQ(st, absl::UnavailableError("down"));
          failures.push_back(attempt);
        });
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(retries.load(), c.retries);
    EXPECT_EQ(random.calls, c.calls);
    if (c.askBeforeRetry) {
      // The question follows each failed try except the last allowed one. Three failed tries of
      // three give min(3, 2) = 2, a stop before the first retry gives min(1, 2) = 1. The formula
      // fits rows that never deliver, since no question follows a successful try.
      EXPECT_EQ(asked, std::min<int>(static_cast<int>(c.tries.size()), c.attempts - 1));
    }
  }
}

// A value equal to the bound wraps to zero, so the longest pauses are 4 and 29 seconds.
TEST(RetryPolicyTest, PausesAreWholeSecondsBelowTheirBound) {
  EXPECT_EQ(RetryPolicy::PauseBound(1), 5);
  EXPECT_EQ(RetryPolicy::PauseBound(2), 30);
  test_support::ScriptedRandom random({4, 5, 29, 30});
  RetryPolicy policy(random, [](Duration) { return true; });
  EXPECT_EQ(policy.NextPause(1), seconds(4));
  EXPECT_EQ(policy.NextPause(1), seconds(0));
  EXPECT_EQ(policy.NextPause(2), seconds(29));
  EXPECT_EQ(policy.NextPause(2), seconds(0));
}

}  // namespace
}  // namespace vigil
