// A paced re-send sends its chunks in pieces, each at the pace, and a piece the servers
// do not take is the only part of its chunk sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "delivery/resend_pace.h"
#include "delivery/spool_resender.h"
#include "metric/metric_json.h"
#include "support/instant_clock.h"
#include "support/sample_config.h"
#include "support/scripted_random.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Records each request (its time, the values of its samples) and refuses the ones the
// test names by their number (0 the first).
class RecordingSender : public BatchSender {
 public:
  RecordingSender(const Clock& clock, std::set<int> refused) : clock_(clock), refused_(std::move(refused)) {}
  absl::Status Update(Batch& batch, int) override {
    const int call = calls_++;
    if (refused_.count(call) != 0) return absl::UnavailableError("refused by the test");
    std::vector<int> values;
    for (const auto& m : batch.metricvalues()) values.push_back(static_cast<int>(m.value()));
    delivered_.emplace_back(clock_.Now(), std::move(values));
    return absl::OkStatus();
  }
  absl::Status UpdateGary(Batch& batch) override { return Update(batch, 0); }
  const std::vector<std::pair<SysTime, std::vector<int>>>& delivered() const { return delivered_; }

 private:
  const Clock& clock_;
  std::set<int> refused_;
  int calls_ = 0;
  std::vector<std::pair<SysTime, std::vector<int>>> delivered_;
};

class PacedResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["resend"]["enabled"] = true;
    doc["resend"]["retentiontime"] = 86400;
    doc["resend"]["datadir"] = dir_.string();
    test_support::UseConfig(doc);
    fs::create_directories(dir_);
    // Ten samples a second for eleven minutes: the pace allows five a second, a piece of
    // 100 every 20 s.
    pace_.Observe();
    clock_.Advance(minutes(11));
    pace_.Observe();
  }

  // A spool file of `n` samples valued 0 to n-1, written a while ago.
  fs::path Spool(int n) {
    fs::path p = dir_ / std::to_string(UnixSeconds(clock_) - 600);
    std::ofstream out(p);
    for (int i = 0; i < n; ++i) {
      MetricValue m;
      m.set_metric("spooled");
      m.set_value(i);
      m.set_timestamp(1'700'000'000);
      out << *MetricValueJson(m) << "\n";
    }
    return p;
  }

  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "main";
  test_support::InstantClock clock_{SysTime(seconds(1'700'000'000))};
  const SysTime start_ = clock_.Now();
  test_support::ScriptedRandom random_;
  ResendPace pace_{clock_, random_, [this] { return 10 * UnixSeconds(clock_) - 10 * UnixSeconds(start_); }};
  FileStates states_{clock_};
  SpoolCounters spool_;
  TransferCounters counters_;
};

TEST_F(PacedResendTest, AChunkGoesOutInPiecesEachAtThePace) {
  RecordingSender sender(clock_, {});
  SpoolResender resender(sender, states_, spool_, counters_, clock_, random_);
  resender.SetPace(&pace_);
  const fs::path file = Spool(1250);
  const SysTime begun = clock_.Now();
  ASSERT_TRUE(resender.ReadThroughBuff(file.string()));
  EXPECT_FALSE(fs::exists(file));

  const auto& got = sender.delivered();
  ASSERT_EQ(got.size(), 13u);  // 1000 in ten pieces, 250 in three
  int next = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t want = i == 12 ? 50 : 100;
    ASSERT_EQ(got[i].second.size(), want) << "request " << i;
    for (int v : got[i].second) EXPECT_EQ(v, next++);
    // The first at once (a random point of its interval: the scripted 0), then one piece's
    // interval after the other.
    EXPECT_EQ(got[i].first - begun, seconds(20) * static_cast<int>(i)) << "request " << i;
  }
}

TEST_F(PacedResendTest, APieceTheServersRefuseIsTheOnlyPartSentAgain) {
  // The third request and the three attempts of its retry's first try are refused.
  RecordingSender sender(clock_, {2, 3, 4});
  SpoolResender resender(sender, states_, spool_, counters_, clock_, random_);
  resender.SetPace(&pace_);
  const fs::path file = Spool(450);
  resender.ResendPass(dir_.string());
  EXPECT_FALSE(fs::exists(file));

  std::vector<int> values;
  std::vector<size_t> sizes;
  for (const auto& [at, v] : sender.delivered()) {
    sizes.push_back(v.size());
    values.insert(values.end(), v.begin(), v.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 100, 50}));
  std::vector<int> want(450);
  for (int i = 0; i < 450; ++i) want[i] = i;
  EXPECT_EQ(values, want);  // every sample once, in order
}

TEST_F(PacedResendTest, WithoutAPaceAChunkIsOneRequestOf1000) {
  RecordingSender sender(clock_, {});
  SpoolResender resender(sender, states_, spool_, counters_, clock_, random_);
  ASSERT_TRUE(resender.ReadThroughBuff(Spool(1250).string()));
  ASSERT_EQ(sender.delivered().size(), 2u);
  EXPECT_EQ(sender.delivered()[0].second.size(), 1000u);
  EXPECT_EQ(sender.delivered()[1].second.size(), 250u);
}

}  // namespace
}  // namespace vigil
