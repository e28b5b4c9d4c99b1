// The kernel-log monitor on journal files of the test's own (made by systemd-journal-remote
// in a temporary directory, never the machine's journal): the line each kernel entry gives,
// which entries are examined, where a first start and a restart begin, a cursor the journal
// no longer holds, and how the source is chosen.
#include "heartbeat/journal_follower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "heartbeat/klog_follower.h"
#include "heartbeat/klog_line.h"
#include "heartbeat/klog_record.h"
#include "support/journal_files.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::Eventually;
using test_support::JournalEntry;
using test_support::TempDir;
using test_support::WriteJournalFile;

// Microseconds since the epoch of a local time in 2026.
uint64_t LocalUsec(int month, int day, int hour, int min, int sec) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(::mktime(&tm)) * 1000000 + 250000;
}

TEST(JournalKernelLineTest, IsTheLineASyslogFileHoldsForTheEntry) {
  struct Case {
    uint64_t usec;
    const char* host;
    std::string message;
    std::string line;
  } cases[] = {
      {LocalUsec(3, 5, 9, 8, 7), "web1", "EXT4-fs error (device sda1): bad",
       "Mar  5 09:08:07 web1 kernel: EXT4-fs error (device sda1): bad"},
      {LocalUsec(11, 15, 23, 59, 59), "db-2", "Out of memory: Killed process 7",
       "Nov 15 23:59:59 db-2 kernel: Out of memory: Killed process 7"},
      {LocalUsec(1, 1, 0, 0, 0), "", "x", "Jan  1 00:00:00 localhost kernel: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JournalKernelLine(c.usec, c.host, c.message), c.line);
    // The file source's parser takes it as a kernel line with the whole message.
    auto info = analysisKlogString(c.line, 2026);
    ASSERT_TRUE(info.has_value()) << c.line;
    EXPECT_EQ(info->message, c.message);
  }
  const std::string huge(kJournalMaxMessage + 100, 'm');
  EXPECT_EQ(JournalKernelLine(LocalUsec(3, 5, 9, 8, 7), "h", huge).size(),
            std::string("Mar  5 09:08:07 h kernel: ").size() + kJournalMaxMessage);
}

class JournalFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::JournalRemoteTool().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    fs::create_directories(journal_);
    base_usec_ = LocalUsec(3, 15, 10, 0, 0);
  }
  void TearDown() override { Stop(); }

  // Entry `n` at second n after 10:00: later entries are later in the journal. No time-zone
  // call here (mktime) while a follower runs: the C library's zone state is shared.
  JournalEntry Kernel(int n, const std::string& text) { return {text, base_usec_ + n * 1000000ULL}; }
  JournalEntry Syslog(int n, const std::string& text) { return {text, base_usec_ + n * 1000000ULL, "syslog"}; }
  std::string LineOf(const JournalEntry& e) { return JournalKernelLine(e.realtime_usec, e.host, e.message); }

  void Start() {
    log_.emplace();
    JournalFollowerOptions o{.directory = journal_.string(), .cursor_path = cursor_.string()};
    task_ = std::jthread([this, o](std::stop_token stop) {
      JournalFollower follower(o);
      status_ = follower.Run(stop, [this](std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      });
    });
  }
  void Stop() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until the follower has delivered `n` lines in all.
  bool WaitLines(size_t n) {
    return Eventually([&] { return Lines().size() >= n; }, std::chrono::seconds(20));
  }
  // Waits until the follower has placed itself.
  bool Placed(const std::string& text) {
    const bool found = log_->WaitFor(text, std::chrono::seconds(10));
    if (!found) ADD_FAILURE() << log_->Text();
    return found;
  }

  uint64_t base_usec_ = 0;
  TempDir tmp_;
  const fs::path journal_ = tmp_.path() / "journal";
  const fs::path cursor_ = tmp_.path() / kKlogCursorName;
  std::optional<test_support::LogCapture> log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  absl::Status status_;
  std::jthread task_;
};

// A first start skips what the journal holds; kernel entries that come later are
// delivered in order, other transports never; the cursor is saved, private to the agent.
TEST_F(JournalFollowerTest, FirstStartSkipsWhatIsThereAndDeliversOnlyKernelEntries) {
  WriteJournalFile(journal_, "a", {Kernel(1, "EXT4-fs error old"), Syslog(2, "EXT4-fs error from sshd")});
  Start();
  ASSERT_TRUE(Placed("no saved cursor, starting after the entries the journal holds"));
  const auto k3 = Kernel(3, "EXT4-fs error (device sda1): bad block");
  const auto k5 = Kernel(5, "Out of memory: Killed process 7");
  WriteJournalFile(journal_, "b", {k3, Syslog(4, "EXT4-fs error from cron"), k5});
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines(), (std::vector<std::string>{LineOf(k3), LineOf(k5)}));
  struct stat st {};
  ASSERT_EQ(::stat(cursor_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(test_support::ReadFile(cursor_).find("i="), std::string::npos);
  Stop();
  EXPECT_TRUE(status_.ok()) << status_;
}

// A journal with no kernel entry yet (here: no file at all) delivers the first that comes.
TEST_F(JournalFollowerTest, AnEmptyJournalDeliversItsFirstKernelEntry) {
  Start();
  ASSERT_TRUE(Placed("no saved cursor"));
  WriteJournalFile(journal_, "a", {Syslog(1, "not this"), Kernel(2, "the first")});
  ASSERT_TRUE(WaitLines(1));
  EXPECT_EQ(Lines(), std::vector<std::string>{LineOf(Kernel(2, "the first"))});
}

// A restart continues after the last examined entry, also with entries that came while the
// agent was down; a cursor the journal no longer holds starts at the end, logged once.
TEST_F(JournalFollowerTest, ARestartContinuesAfterTheCursorAndAVacuumedOneStartsAtTheEnd) {
  WriteJournalFile(journal_, "a", {Kernel(1, "first")});
  Start();
  ASSERT_TRUE(Placed("no saved cursor"));
  WriteJournalFile(journal_, "b", {Kernel(2, "second")});
  ASSERT_TRUE(WaitLines(1));
  Stop();

  WriteJournalFile(journal_, "c", {Kernel(3, "while down")});
  Start();
  ASSERT_TRUE(Placed("continuing after the saved cursor"));
  WriteJournalFile(journal_, "d", {Kernel(4, "after the restart")});
  ASSERT_TRUE(WaitLines(3));
  EXPECT_EQ(Lines(), (std::vector<std::string>{LineOf(Kernel(2, "second")), LineOf(Kernel(3, "while down")),
                                               LineOf(Kernel(4, "after the restart"))}));
  Stop();

  // Every file that held the cursor's entry goes, as a vacuum removes old files.
  for (const char* name : {"a", "b", "c", "d"}) fs::remove(journal_ / (std::string(name) + ".journal"));
  WriteJournalFile(journal_, "e", {Kernel(5, "held before the restart")});
  Start();
  ASSERT_TRUE(Placed("is no longer in the journal, starting at its end"));
  WriteJournalFile(journal_, "f", {Kernel(6, "new")});
  ASSERT_TRUE(WaitLines(4));
  EXPECT_EQ(Lines().back(), LineOf(Kernel(6, "new")));
  EXPECT_EQ(Lines().size(), 4u);
}

// The source in force: a file that exists wins under "auto"; without it a readable journal
// is taken; without both the file is waited for.
TEST_F(JournalFollowerTest, AutoChoosesTheFileWhenItExistsAndTheJournalOtherwise) {
  const fs::path file = tmp_.path() / "messages";
  const fs::path empty = tmp_.path() / "empty-journal";
  fs::create_directories(empty);
  WriteJournalFile(journal_, "a", {Kernel(1, "x")});
  struct Case {
    const char* source;
    bool file_exists;
    std::string journal_dir;
    bool system_journal;
    const char* chosen;
  } cases[] = {
      {"", true, journal_.string(), false, "file"},
      {"auto", false, journal_.string(), false, "journal"},
      {"", false, empty.string(), false, "file"},
      {"", false, "", false, "file"},  // no journal_dir and the system journal not to be read
      {"file", false, journal_.string(), false, "file"},
      {"journal", true, journal_.string(), false, "journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.file_exists ? " with the file" : " without the file") + ", journal_dir " +
                 c.journal_dir);
    if (c.file_exists) tmp_.Write("messages", "");
    KlogFollowerOptions o;
    o.path = file.string();
    o.source = c.source;
    o.journal_dir = c.journal_dir;
    o.system_journal = c.system_journal;
    test_support::LogCapture log;
    EXPECT_EQ(ChooseKlogSource(o), c.chosen);
    const std::string source = c.source;
    if ((source.empty() || source == "auto") && std::string(c.chosen) == "file" && !c.file_exists) {
      EXPECT_TRUE(log.WaitFor("nor a readable journal is there: waiting for " + file.string()));
    }
    fs::remove(file);
  }
}

// The whole monitor on the journal: rules counted for kernel entries, first match wins.
TEST_F(JournalFollowerTest, TheMonitorCountsTheRulesOfKernelEntries) {
  KlogConfCache rules;
  vigil3::KernelLogConfResponse r;
  for (auto [name, shortName] : {std::pair{"EXT4-fs error", "ext4"}, std::pair{"error", "any"}}) {
    auto* c = r.add_klogconfs();
    c->set_id(r.klogconfs_size());
    c->set_name(name);
    c->set_shortname(shortName);
  }
  ASSERT_EQ(UpdateKlogConfCache(rules, r), 2);
  rules.SetInited(true);
  KernelLogAlarm alarm;
  KlogFollowerOptions o;
  o.path = (tmp_.path() / "no-such-file").string();
  o.journal_dir = journal_.string();
  o.system_journal = false;
  std::string chosen;
  o.on_source = [&](const std::string& s) { chosen = s; };
  WriteJournalFile(journal_, "a", {Kernel(1, "EXT4-fs error before the start")});
  test_support::LogCapture log;
  std::jthread task([&](std::stop_token stop) { CollectKernelLog(tmp_.str(), o, rules, alarm, SystemClock(), stop); });
  ASSERT_TRUE(log.WaitFor("no saved cursor"));
  EXPECT_EQ(chosen, "journal");
  WriteJournalFile(journal_, "b",
                   {Kernel(2, "EXT4-fs error (device sda1)"), Syslog(3, "EXT4-fs error from sshd"),
                    Kernel(4, "I/O error, dev sdb"), Kernel(5, "all is well")});
  const std::map<std::string, int> want{{"type=ext4", 1}, {"type=any", 1}};
  std::map<std::string, int> got;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& m : alarm.KernelLog(*rules.Load())) got[m->tags()] += static_cast<int>(m->value());
        return got == want;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vigil
