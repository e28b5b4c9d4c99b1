// The kernel-log follower on files of the test's own: where it starts after an opening
// (the record and the skip rules), how it follows rotation, truncation, deletion and
// re-creation, what it examines and records, and that it does not read through a symbolic
// link of another user. Each case runs with inotify and with polling only.
#include "heartbeat/klog_follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "heartbeat/klog_record.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::Eventually;
using test_support::ReadFile;
using test_support::TempDir;

std::string Kernel(const std::string& message) { return "Mar 15 10:20:30 web1 kernel: [12.5] " + message; }
std::string Examined(int n) { return Kernel("examined line " + std::to_string(n)); }

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += Examined(i) + "\n";
  return out;
}

// Matches counted per short name; the specific rules come before the catch-all "any".
vigil3::KernelLogConfResponse TestRules() {
  vigil3::KernelLogConfResponse r;
  auto add = [&](const std::string& name, const std::string& shortName) {
    auto* c = r.add_klogconfs();
    c->set_id(r.klogconfs_size());
    c->set_name(name);
    c->set_shortname(shortName);
  };
  add("examined line 120$", "at120");
  add("examined line 121$", "at121");
  add("examined line 501$", "at501");
  add("examined", "any");
  add("sentinel", "sentinel");
  return r;
}

class KlogFollowerTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { StopFollower(); }

  // The rules, as the rule fetch stores them.
  void SetRules() {
    ASSERT_EQ(UpdateKlogConfCache(rules_, TestRules()), 5);
    rules_.SetInited(true);
  }

  // Starts the follower and waits until it has placed itself after `skip` lines of the
  // file (lines appended before that could be counted among the lines to skip).
  void Start(int64_t skip) {
    StartFollower();
    Positioned(skip);
  }
  void Positioned(int64_t skip) {
    ASSERT_TRUE(log_->WaitFor("offset: " + std::to_string(skip) + "\n")) << log_->Text();
    log_.emplace();
  }

  void StartFollower() {
    log_.emplace();
    KlogFollowerOptions o;
    o.path = file_.string();
    o.rules_poll = milliseconds(20);
    o.follow.use_inotify = GetParam();
    o.follow.poll = milliseconds(50);
    o.follow.recheck = std::chrono::seconds(30);  // with inotify, events alone must drive it
    o.follow.on_event = [this](const std::string& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    task_ = std::jthread(
        [this, o](std::stop_token stop) { CollectKernelLog(state_.str(), o, rules_, alarm_, SystemClock(), stop); });
  }
  void StopFollower() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }

  void Write(const std::string& content) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << content; }
  void Append(const std::string& content) { std::ofstream(file_, std::ios::binary | std::ios::app) << content; }
  // Puts a complete file in place of the followed one at once.
  void Replace(const std::string& content) {
    const fs::path tmp = logs_.path() / "messages.new";
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, file_);
  }
  std::string Record() const { return ReadFile(record_); }
  void SetRecord(const std::string& text) { ASSERT_TRUE(writeDateToFile(record_.string(), text).ok()); }

  // Appends a kernel line of its own and waits until the follower has recorded it: every
  // line before it has been dealt with.
  void Sync() {
    const std::string line = Kernel("sentinel " + std::to_string(++sentinels_));
    Append(line + "\n");
    ASSERT_TRUE(Eventually([&] { return Record() == line; }, std::chrono::seconds(20)))
        << "record: " << Record().substr(0, 200);
    expected_["sentinel"] += 1;
  }
  // The matches since the last check (rule short name -> matches), the
  // sentinels taken into account.
  std::map<std::string, int> Matches() {
    std::map<std::string, int> got;
    for (const auto& m : alarm_.KernelLog(*rules_.Load())) {
      const std::string type = m->tags().substr(5);
      if (m->value() > 0) got[type] += 1;
    }
    if (expected_["sentinel"] == got["sentinel"]) got.erase("sentinel");
    expected_.clear();
    return got;
  }
  bool SawEvent(const std::string& part) {
    return Eventually(
        [&] {
          std::lock_guard lk(mu_);
          for (const auto& e : events_)
            if (e.find(part) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(20));
  }

  std::optional<test_support::LogCapture> log_;
  TempDir logs_, state_;
  const fs::path file_ = logs_.path() / "messages";
  const fs::path record_ = state_.path() / kKlogRecordName;
  KlogConfCache rules_;
  KernelLogAlarm alarm_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, int> expected_;
  int sentinels_ = 0;
  std::jthread task_;
};

using Counts = std::map<std::string, int>;

TEST_P(KlogFollowerTest, FirstStartWithoutRecordSkipsWhatIsThereAndExaminesWhatComes) {
  Write(Lines(1, 500));
  SetRules();
  Start(500);
  Sync();
  EXPECT_EQ(Matches(), Counts{});
  Append(Examined(501) + "\n");
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"at501", 1}}));
}

TEST_P(KlogFollowerTest, RecordFoundAtLine120ExaminesTheLinesAfterIt) {
  Write(Lines(1, 500));
  SetRecord(Examined(120));
  SetRules();
  Start(120);
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"at121", 1}, {"any", 379}}));
}

TEST_P(KlogFollowerTest, RecordNotFoundInAOneLineFileExaminesThatLine) {
  Write(Examined(7) + "\n");
  SetRecord(Examined(1234));
  SetRules();
  Start(0);
  ASSERT_TRUE(Eventually([&] { return Record() == Examined(7); }));
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, RecordNotFoundOrEmptySkipsEveryLineThere) {
  for (const std::string& record : {Examined(1234), std::string()}) {
    SCOPED_TRACE("record [" + record + "]");
    Write(Lines(1, 500));
    SetRecord(record);
    SetRules();
    Start(500);
    Sync();
    EXPECT_EQ(Matches(), Counts{});
    StopFollower();
  }
}

TEST_P(KlogFollowerTest, WaitsForTheFirstRules) {
  Write(Lines(1, 3));
  StartFollower();
  Append(Examined(4) + "\n");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(fs::exists(record_));  // nothing examined before the rules
  SetRules();
  Positioned(4);
  Sync();
  EXPECT_EQ(Matches(), Counts{});  // the 4 lines were there when it started
}

TEST_P(KlogFollowerTest, RotationStartsTheNewFileAfterItsExistingLines) {
  Write(Lines(1, 10));
  SetRules();
  Start(10);
  Sync();
  fs::rename(file_, logs_.path() / "messages.1");
  Replace(Lines(601, 603));  // 3 lines, the record not among them: skipped
  Positioned(3);
  Sync();
  EXPECT_EQ(Matches(), Counts{});
  Append(Examined(604) + "\n");
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, RotationFindsTheRecordInTheNewFile) {
  Write(Lines(1, 10));
  SetRules();
  Start(10);
  Append(Examined(11) + "\n");
  ASSERT_TRUE(Eventually([&] { return Record() == Examined(11); }));
  Matches();
  // The new file repeats the recorded line: what follows it is examined at once.
  Replace(Lines(9, 11) + Lines(12, 13));
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 2}}));
}

TEST_P(KlogFollowerTest, TruncationStartsAgainAtTheFirstLine) {
  Write(Lines(1, 200));
  SetRules();
  Start(200);
  Sync();
  Write("");
  ASSERT_TRUE(SawEvent("truncated"));
  Append(Examined(5) + "\n");  // one line, the record not in it: examined
  ASSERT_TRUE(Eventually([&] { return Record() == Examined(5); }));
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, DeletionWaitsForTheFileAndFollowsItsNewInstance) {
  Write(Lines(1, 10));
  SetRules();
  Start(10);
  Sync();
  fs::remove(file_);
  ASSERT_TRUE(SawEvent("moved away or removed"));
  Replace(Lines(20, 21));  // two lines, the record not in them: skipped
  ASSERT_TRUE(SawEvent("appeared"));
  Positioned(2);
  Sync();
  EXPECT_EQ(Matches(), Counts{});
  Append(Examined(22) + "\n");
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, AMissingFileIsWaitedFor) {
  SetRules();
  StartFollower();
  ASSERT_TRUE(SawEvent("waiting for " + file_.string()));
  Write(Examined(1) + "\n");  // there when it is opened, no record yet: skipped
  Positioned(1);
  Sync();
  EXPECT_EQ(Matches(), Counts{});
  Append(Examined(2) + "\n");
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, ALineLongerThan64KiBIsCutAndTheFollowingLinesAreRead) {
  Write(Lines(1, 2));
  SetRules();
  Start(2);
  Sync();
  const std::string longLine = Examined(3) + " " + std::string(200 * 1024, 'x');
  Append(longLine + "\n" + Examined(4) + "\n");
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 2}}));
  // A partial write of a long line is held until its line end.
  Append(longLine.substr(0, 100 * 1024));
  std::this_thread::sleep_for(milliseconds(100));
  Append(longLine.substr(100 * 1024) + "\n");
  ASSERT_TRUE(Eventually([&] { return Record() == longLine.substr(0, 65536); }));
  Sync();
  EXPECT_EQ(Matches(), (Counts{{"any", 1}}));
}

TEST_P(KlogFollowerTest, OtherFacilitiesAreNeitherExaminedNorRecorded) {
  Write(Lines(1, 2));
  SetRules();
  Start(2);
  Sync();
  const std::string before = Record();
  Append("Mar 15 10:20:30 web1 sshd[12]: examined line 3\n");
  Append("Mar  5 10:20:30 web1 kernel:\n");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Record(), before);
  Sync();
  EXPECT_EQ(Matches(), Counts{});
}

TEST_P(KlogFollowerTest, TheRecordFileIsPrivate) {
  Write(Lines(1, 2));
  SetRules();
  Start(2);
  Sync();
  EXPECT_EQ(fs::status(record_).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

// The followed name made a symbolic link of another user, at the start and in place of a
// rotated file: the file it names is never read; the follower waits as for a missing file,
// says why once in the log, and follows the regular file that takes the name later.
TEST_P(KlogFollowerTest, ALinkOfAnotherUserIsNotFollowed) {
  const fs::path secret = logs_.path() / "secret";
  std::ofstream(secret) << Lines(900, 903);
  // A link of another user put under the followed name at once (renamed into place).
  auto plantLink = [&] {
    const fs::path tmp = logs_.path() / "planted";
    fs::create_symlink(secret, tmp);
    if (::lchown(tmp.c_str(), 65534, 65534) != 0) return false;
    fs::rename(tmp, file_);
    return true;
  };
  if (!plantLink()) GTEST_SKIP() << "cannot give a link to another user (not root)";
  SetRules();
  StartFollower();
  ASSERT_TRUE(SawEvent("waiting for " + file_.string() + " to appear: open " + file_.string() +
                       ": not followed: a symbolic link owned by uid 65534"));
  ASSERT_TRUE(log_->WaitFor("[WARN][klog][follow] open " + file_.string() + ": not followed")) << log_->Text();
  std::ofstream(secret, std::ios::app) << Examined(904) << "\n";
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log_->Count("not followed"), 1u);
  EXPECT_FALSE(fs::exists(record_));

  Replace(Lines(1, 2));  // a regular file under the name: followed
  ASSERT_TRUE(SawEvent("appeared"));
  Positioned(2);
  Sync();
  EXPECT_EQ(Matches(), Counts{});

  // Rotated away, and a link of another user in its place: not reopened through it.
  fs::rename(file_, logs_.path() / "messages.1");
  ASSERT_TRUE(plantLink());
  ASSERT_TRUE(log_->WaitFor("not followed")) << log_->Text();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log_->Count("not followed"), 1u);
  EXPECT_EQ(Record(), Kernel("sentinel 1"));
  EXPECT_EQ(Matches(), Counts{});
}

INSTANTIATE_TEST_SUITE_P(Watching, KlogFollowerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Inotify" : "Polling");
                         });

}  // namespace
}  // namespace vigil
