/*
 * Runs cleanLog over a temporary directory filled with small files whose names and modification
 * times the tests choose, then compares the names that are left. The settings are taken from the
 * process configuration when cleanLog is called, so each test installs its configuration first,
 * then creates files, then cleans. The last test checks on its own how a file's number is read
 * from its name, which the count limit builds on.
 */
#include "log/log_cleanup.h"
#include "config/log_cleanup_settings.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/sample_config.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using test_support::TempDir;

class LogCleanupTest : public ::testing::Test {
 protected:
  void Configure(const std::string& prefix, int64_t retention, int64_t size, int64_t total) {
    auto doc = test_support::SampleConfigJson();
    doc["log"]["logdir"] = dir_.str();
    doc["log"]["logprefix"] = prefix;
    doc["log"]["logretention"] = retention;
    doc["log"]["logsize"] = size;
    doc["log"]["logtotalsize"] = total;
    cfg_ = test_support::UseConfig(doc);
  }
  // The age is set as the file's modification time, counted back from the real clock; the date
  // inside the name stays the same whatever the age.
  fs::path Make(const std::string& name, hours age = hours(0)) {
    auto p = dir_.Write(name, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  ConfigPtr cfg_;
};

// The highest number is 15 and the limit 10, so 15 - 10 = 5 is the lowest number kept and eleven
// files stay. The wanted names are sorted as text, where number 10 comes before number 5.
TEST_F(LogCleanupTest, KeepsTheNumbersClosestToTheHighest) {
  Configure("agent", 86400, 50, 500);  // count limit 10
  for (int i = 0; i <= 15; ++i) Make(fmt::format("agent20240105{}.log", i));
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));
  std::vector<std::string> want;
  for (int i = 5; i <= 15; ++i) want.push_back(fmt::format("agent20240105{}.log", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Left(), want);
}

// A retention of 60 seconds is raised to 3600 in the configuration itself. The two-hour-old file
// exceeds that and goes, while a much older file with another prefix and an old directory with the
// right prefix stay.
TEST_F(LogCleanupTest, RemovesByAgeAndRaisesShortRetention) {
  Configure("agent", 60, 50, 500);
  Make("agent202401050.log", hours(2));
  Make("agent202401051.log", hours(0));
  Make("other202401050.log", hours(100));
  fs::create_directory(dir_.path() / "agent_dir");
  fs::last_write_time(dir_.path() / "agent_dir", fs::file_time_type::clock::now() - hours(100));
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));
  EXPECT_EQ(Config()->log.logretention, 3600);
  EXPECT_EQ(Left(), (std::vector<std::string>{"agent202401051.log", "agent_dir", "other202401050.log"}));
}

TEST_F(LogCleanupTest, EmptyPrefixRemovesNothing) {
  Configure("", 3600, 50, 500);
  Make("agent202401050.log", hours(1000));
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));
  EXPECT_EQ(Left().size(), 1u);
}

// The highest number is 4, so 4 - 2 = 2 is the lowest one kept.
TEST_F(LogCleanupTest, ZeroFileSizeCountsWithTheLoggersDefault) {
  Configure("agent", 86400, 0, 100);  // 100 / 50 = 2
  for (int i = 0; i <= 4; ++i) Make(fmt::format("agent20240105{}.log", i));
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));
  EXPECT_EQ(Left(), (std::vector<std::string>{"agent202401052.log", "agent202401053.log", "agent202401054.log"}));
}

// Names too short to hold a number are neither counted nor removed. Of the numbered ones 7 is the
// highest, and 0 lies below 7 - 1 = 6.
TEST_F(LogCleanupTest, ShortNamesStayOutOfTheCount) {
  Configure("agent", 86400, 50, 50);  // count limit 1
  Make("agent.log");
  Make("agent_x.log");
  Make("agent202401050.log");
  Make("agent202401057.log");
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));
  EXPECT_EQ(Left(), (std::vector<std::string>{"agent.log", "agent202401057.log", "agent_x.log"}));
}

TEST_F(LogCleanupTest, UnreadableDirectoryEndsThePass) {
  Configure("agent", 86400, 50, 500);
  auto doc = test_support::SampleConfigJson();
  doc["log"]["logdir"] = dir_.str() + "/missing";
  test_support::UseConfig(doc);
  cleanLog(LogCleanupSettingsFrom(ProcessConfig()));  // logs and returns
  SUCCEED();
}

// The expected numbers fit digits that start after 13 characters, whatever the prefix:
// "agent20240105" leaves "12", but "corekit_20240" leaves "10512". A name shorter than that has no
// number, and text that is not a number reads as 0.
TEST(LogFileNumber, Table) {
  struct Case {
    const char* name;
    bool has;
    int64_t number;
  } cases[] = {{"agent2024010512.log", true, 12}, {"agent202401050.log", true, 0},
               {"agent20240105x.log", true, 0},   {"agent20240105", true, 0},
               {"agent.log", false, 0},           {"corekit_2024010512.log", true, 10512}};
  for (const auto& c : cases) {
    int64_t n = -1;
    EXPECT_EQ(LogFileNumber(c.name, n), c.has) << c.name;
    if (c.has) {
      EXPECT_EQ(n, c.number) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil
