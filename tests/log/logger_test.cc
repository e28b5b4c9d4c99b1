/*
 * Checks the logger from the text of a header and the names of its files up to rotation and the
 * package-level calls. Most tests fix the time with a manual clock, log into a temporary
 * directory, stop the logger so that its queued lines are written, and then read the files back.
 * Lines are written by a separate thread, so a test that needs file contents before the stop has
 * to poll for them. The package-level calls share one logger for the whole process, which is why
 * the test of the state before set-up runs in a fresh process.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;
using test_support::ReadFile;
using test_support::TempDir;

// 2024-01-05 09:03:04 UTC
const SysTime kJan5 = SysTime(seconds(1704445384));

// The expected headers and file dates are in UTC, so the time zone is set before each test; tzset
// makes the C library take up the changed variable.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The part after the dot is a plain count of microseconds, not a decimal fraction: 5000
// microseconds print as ".5000", although they are 0.005 seconds. A reader of these logs must not
// parse the time as a decimal number.
TEST_F(LoggerTest, HeaderHasMicrosecondsWithoutLeadingZeros) {
  struct Case {
    int64_t us;
    const char* want;
  } cases[] = {{123456, "[2024-01-05 09:03:04.123456] [INFO]"},
               {5000, "[2024-01-05 09:03:04.5000] [INFO]"},
               {42, "[2024-01-05 09:03:04.42] [INFO]"},
               {0, "[2024-01-05 09:03:04.0] [INFO]"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHeader("", kLstdFlags, kInfo, kJan5 + microseconds(c.us)), c.want);
  }
  // Without a level the header still ends in the space that follows the time; with only the level
  // flag there is neither time nor space.
  EXPECT_EQ(FormatHeader("", kLstdFlags, kNone, kJan5), "[2024-01-05 09:03:04.0] ");
  EXPECT_EQ(FormatHeader("", kLlevel, kError, kJan5), "[ERROR]");
}

// A name matches in all capitals or all small letters only. Mixed case such as "Warn", unknown
// names and the empty name fall back to level 2, the one for INFO.
TEST_F(LoggerTest, LevelNames) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"DEBUG", 1}, {"debug", 1}, {"INFO", 2}, {"info", 2},    {"WARN", 3},  {"warn", 3},
               {"ERROR", 4}, {"error", 4}, {"Warn", 2}, {"warning", 2}, {"trace", 2}, {"", 2}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
}

// The index follows the date with no separator, so "2024010512" is index 12 of 5 January. Reading
// it back therefore depends on the date having its full eight digits.
TEST_F(LoggerTest, NamesOfLogFiles) {
  EXPECT_EQ(LogName("log", "corekit_", ".log", 3, kJan5), "log/corekit_202401053.log");
  EXPECT_EQ(LogName("log", "corekit_", ".log", 12, kJan5), "log/corekit_2024010512.log");
  EXPECT_EQ(TodayLogPrefix("log", "corekit_", kJan5), "log/corekit_20240105");

  // An empty error text marks the cases that must succeed, and the index is compared only for
  // those. The failures differ by stage: the wrong directory, a name too short to hold a date and
  // an index, and an index that is not a number.
  struct Case {
    const char* file;
    const char* dir;
    int64_t idx;
    const char* err;
  } cases[] = {{"log/corekit_202401053.log", "log", 3, ""},
               {"log/corekit_2024010512.log", "log", 12, ""},
               {"other/corekit_202401053.log", "logs", 0, "invalid log filename"},
               {"log/corekit_2024.log", "log", 0, "parse idx failed: invalid format"},
               {"log/corekit_20240105x.log", "log", 0, "strconv.Atoi: parsing \"x\": invalid syntax"}};
  for (const auto& c : cases) {
    int64_t idx = 0;
    std::string err;
    bool ok = ParseIdx(c.file, c.dir, "corekit_", ".log", idx, err);
    EXPECT_EQ(ok, std::string(c.err).empty()) << c.file;
    EXPECT_EQ(err, c.err) << c.file;
    if (ok) {
      EXPECT_EQ(idx, c.idx);
    }
  }
}

// A missing line end is added and an existing one is not doubled. An empty message gets no line
// end at all, so the header of the next line written follows it directly; the filtered line in
// between leaves no trace.
TEST_F(LoggerTest, PlainLoggerLineEndsAndLevelFilter) {
  TempDir dir;
  auto path = dir.path() / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ManualClock clock(kJan5);
  {
    Logger l(fd, true, "", kLstdFlags, clock);
    l.Output(kInfo, "with newline\n");
    l.Output(kInfo, "without");
    l.Output(kInfo, "");
    l.SetOutputLevel(kWarn);
    l.Output(kInfo, "filtered");
    l.Output(kError, "kept");
    // Stopping writes what is still queued, so the file can be read right after the block.
    l.Stop();
  }
  EXPECT_EQ(ReadFile(path),
            "[2024-01-05 09:03:04.0] [INFO]with newline\n"
            "[2024-01-05 09:03:04.0] [INFO]without\n"
            "[2024-01-05 09:03:04.0] [INFO]"
            "[2024-01-05 09:03:04.0] [ERROR]kept\n");
}

// The order in which a directory lists its entries is unspecified, so the names are sorted before
// they are compared.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LoggerTest, RotatesBySizeOnEveryHundredthLine) {
  TempDir dir;
  ManualClock clock(kJan5);
  std::string err;
  auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1000, err, clock);
  ASSERT_TRUE(r) << err;
  // The size is checked on lines 100 and 200; let the writer catch up before each, so the
  // check sees every line before it.
  auto written = [&](int n) {
    return test_support::Eventually([&] {
      std::string all;
      for (const auto& e : fs::directory_iterator(dir.path())) all += ReadFile(e.path());
      return all.find(fmt::format("line {}\n", n)) != std::string::npos;
    });
  };
  for (int i = 1; i <= 250; ++i) {
    if (i % 100 == 0) {
      ASSERT_TRUE(written(i - 1));
    }
    r->Output(kInfo, fmt::format("line {}", i));
  }
  r->Stop();
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"agent202401050.log", "agent202401051.log", "agent202401052.log"}));
  // The switch waits for a line whose count is a multiple of 100, so a file overshoots.
  EXPECT_GT(fs::file_size(dir.path() / "agent202401050.log"), 1000u);
  EXPECT_NE(ReadFile(dir.path() / "agent202401052.log").find("line 250\n"), std::string::npos);
}

TEST_F(LoggerTest, RecreatesARemovedFile) {
  TempDir dir;
  ManualClock clock(kJan5);
  std::string err;
  auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1 << 20, err, clock);
  ASSERT_TRUE(r) << err;
  r->Output(kInfo, "first");
  auto file = dir.path() / "agent202401050.log";
  // Waits for about a second at most, 500 polls 2 ms apart, until the first line is on disk.
  // Removing the file earlier could let that line still be in the queue and turn up in the new
  // file.
  for (int i = 0; i < 500 && ReadFile(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  fs::remove(file);
  // The test leaves open where this line lands; only the third must be in the new file.
  r->Output(kInfo, "second");
  r->Output(kInfo, "third");
  r->Stop();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(ReadFile(file).find("third"), std::string::npos);
  EXPECT_EQ(ReadFile(file).find("first"), std::string::npos);
}

// The rotation check runs on the caller's thread before the line goes on: the line that
// finds its file removed already lands in the new file, and a rotating logger needs no
// thread beside its writer.
TEST_F(LoggerTest, TheCheckRunsOnTheCallersThreadBeforeTheLine) {
  // The names of this process's threads, without the unnamed ones (which keep the
  // program's name, as a sanitizer's own threads do).
  auto named_threads = [] {
    // A multiset, so that a second thread with a name already present would show up as a
    // difference.
    std::multiset<std::string> names;
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(e.path() / "comm"), name);
      if (name != program) names.insert(name);
    }
    return names;
  };
  TempDir dir;
  ManualClock clock(kJan5);
  std::string err;
  // Taken before the logger exists, so named threads that are already running count on both sides
  // of the comparison.
  std::multiset<std::string> want = named_threads();
  auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1 << 20, err, clock);
  ASSERT_TRUE(r) << err;
  want.insert("log-writer");  // and no other thread
  // Polled, because a new thread needs a moment to start and take its name.
  EXPECT_TRUE(test_support::Eventually([&] { return named_threads() == want; }));
  auto file = dir.path() / "agent202401050.log";
  fs::remove(file);
  r->Output(kInfo, "after the removal");
  EXPECT_TRUE(fs::exists(file));  // reopened by this call, not later
  r->Stop();
  EXPECT_NE(ReadFile(file).find("after the removal"), std::string::npos);
}

// Ten to midnight plus one hour gives 00:53:04 on 6 January. The date in the file name moves on
// while the index stays 2, so the new name ends in "202401062". Only the second line after
// midnight is required to be in the new file.
TEST_F(LoggerTest, MidnightOpensTheNewDateWithTheSameIndex) {
  TempDir dir;
  // An empty file is below the size limit, so the start continues it and takes over index 2.
  dir.Write("agent202401052.log", "");
  ManualClock clock(kJan5 + hours(14) + seconds(3000));  // 23:53:04
  std::string err;
  auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1 << 20, err, clock);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->Index(), 2);
  r->Output(kInfo, "before midnight");
  clock.Advance(hours(1));
  r->Output(kInfo, "after midnight 1");
  r->Output(kInfo, "after midnight 2");
  r->Stop();
  auto next_day = ReadFile(dir.path() / "agent202401062.log");
  EXPECT_NE(next_day.find("[2024-01-06 00:53:04.0] [INFO]after midnight 2\n"), std::string::npos) << next_day;
  EXPECT_NE(ReadFile(dir.path() / "agent202401052.log").find("before midnight"), std::string::npos);
}

// With a limit of 1000 bytes, a newest file of 10 bytes is continued at index 3, while one of 2000
// bytes is already full and the start moves on to index 4.
TEST_F(LoggerTest, StartContinuesTodaysNewestFile) {
  struct Case {
    size_t newest_size;
    int64_t want_idx;
  } cases[] = {{10, 3}, {2000, 4}};
  for (const auto& c : cases) {
    TempDir dir;
    for (int i = 0; i <= 3; ++i) {
      auto p = dir.Write(fmt::format("agent20240105{}.log", i), std::string(i == 3 ? c.newest_size : 10, 'x'));
      // Files made in quick succession could share a modification time. Spacing them an hour
      // apart, from 10 hours old for index 0 to 7 for index 3, makes index 3 clearly the newest.
      fs::last_write_time(p, fs::file_time_type::clock::now() - hours(10 - i));
    }
    // An earlier day with a higher index is not looked at.
    dir.Write("agent202401049.log", "x");
    ManualClock clock(kJan5);
    std::string err;
    auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1000, err, clock);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->Index(), c.want_idx);
    r->Stop();
  }
}

// The index 7 of the day before is not carried over. The slash given at the end of the directory
// is dropped from the stored path.
TEST_F(LoggerTest, StartWithoutFilesOfTodayBeginsAtZero) {
  TempDir dir;
  dir.Write("agent202401047.log", "x");
  ManualClock clock(kJan5);
  std::string err;
  auto r = RotateLogger::Create(dir.str() + "/", "agent", ".log", 1000, err, clock);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->Index(), 0);
  EXPECT_EQ(r->Dir(), dir.str());
  r->Stop();
}

// The prefix has an unclosed bracket and parenthesis, which no search pattern could take as they
// stand. A matching file of today is present, yet the start must still succeed.
TEST_F(LoggerTest, UnusablePrefixDoesNotStopTheStart) {
  TempDir dir;
  dir.Write("a[(20240105.log", "x");
  ManualClock clock(kJan5);
  std::string err;
  auto r = RotateLogger::Create(dir.str(), "a[(", ".log", 1000, err, clock);
  ASSERT_TRUE(r) << err;
  r->Stop();
}

// A regular file stands where a parent directory would have to be, so neither the directory nor
// the log file can be made, even with full permissions.
TEST_F(LoggerTest, FirstFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  dir.Write("blocker", "file, not a directory");
  std::string err;
  EXPECT_FALSE(RotateLogger::Create((dir.path() / "blocker" / "sub").string(), "agent", ".log", 1000, err));
  EXPECT_FALSE(err.empty());
}

// Standard error of the process goes to a file while the object lives.
class CaptureStderr {
 public:
  // Works on the descriptor, so it also catches text that bypasses the C stream. The duplicate
  // taken first is what the destructor puts back.
  explicit CaptureStderr(const fs::path& file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // Owned by this object: the original standard error, closed once it is restored.
  int saved_ = -1;
};

TEST_F(LoggerTest, NamesTakenByLinksNeverStopTheLogger) {
  TempDir dir;
  const fs::path logs = dir.path() / "log";
  fs::create_directories(logs);
  const fs::path secret = dir.Write("outside/secret", "private\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ManualClock clock(kJan5);
  // Every name one open may try is taken.
  for (int i = 0; i < RotateLogger::kMaxSkippedNames; ++i) {
    fs::create_symlink(secret, LogName(logs.string(), "agent", ".log", i, kJan5));
  }
  const fs::path err_file = dir.path() / "stderr";
  {
    // Declared before the logger so that it is destroyed after it; whatever the logger still
    // writes at its end is captured too.
    CaptureStderr capture(err_file);
    std::string err;
    auto r = RotateLogger::Create(logs.string(), "agent", ".log", 1 << 20, err, clock);
    ASSERT_TRUE(r) << err;
    for (int i = 1; i <= 150; ++i) {
      // Lines before the size check on line 100 go to standard error; let them be written
      // before it, so the check finds the file it opens empty.
      if (i == 100) {
        ASSERT_TRUE(
            test_support::Eventually([&] { return ReadFile(err_file).find("line 99\n") != std::string::npos; }));
      }
      r->Output(kInfo, fmt::format("[test] line {}", i));
    }
    r->Stop();
  }
  const std::string err_text = ReadFile(err_file);
  EXPECT_NE(err_text.find("[INFO][test] line 1\n"), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("logging to standard error until the next rotation"), std::string::npos);
  EXPECT_NE(err_text.find("[log][OpenLogf] open " + LogName(logs.string(), "agent", ".log", 0, kJan5) +
                          ": not the agent's own file: a symbolic link, not followed; going on with the next log file"),
            std::string::npos)
      << err_text;
  const std::string next = ReadFile(LogName(logs.string(), "agent", ".log", RotateLogger::kMaxSkippedNames, kJan5));
  EXPECT_NE(next.find("[INFO][test] line 150\n"), std::string::npos) << next;
  EXPECT_EQ(ReadFile(secret), "private\n");
  for (int i = 0; i < RotateLogger::kMaxSkippedNames; ++i) {
    EXPECT_TRUE(fs::is_symlink(LogName(logs.string(), "agent", ".log", i, kJan5)));
  }
}

// Four threads log without pause while the logger is replaced twenty times. A caller stuck on a
// logger that has been replaced would show as a join that never returns, not as a failed
// expectation.
TEST_F(LoggerTest, ReinitialisingNeverLeavesCallersWaiting) {
  TempDir dir;
  std::string err;
  ASSERT_TRUE(TryInitLogger(dir.str(), "agent", ".log", 1, "DEBUG", err)) << err;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  std::atomic<int> lines{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        INFOF("[test] line %d", lines.fetch_add(1));
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The level alternates, but both let INFO through, so the callers' lines are not filtered out
    // and take the full path.
    ASSERT_TRUE(TryInitLogger(dir.str(), "agent", ".log", 1, i % 2 ? "DEBUG" : "INFO", err)) << err;
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(lines.load(), 0);

  // A new level applies from the next call on.
  ASSERT_TRUE(TryInitLogger(dir.str(), "agent", ".log", 1, "WARN", err)) << err;
  INFO("[test] hidden");
  WARN("[test] shown", 42);
  // Only after the stop is the WARN line sure to be on disk; the files are read next.
  Glogger()->Rotating()->Stop();
  std::string all;
  for (const auto& f : Files(dir.path())) all += ReadFile(dir.path() / f);
  EXPECT_EQ(all.find("[test] hidden"), std::string::npos);
  EXPECT_NE(all.find("[WARN][test] shown 42\n"), std::string::npos);
}

// A conversion without an argument stays in the text as it is, so a call with too few values still
// logs its line. JoinValues puts one space between the values.
TEST_F(LoggerTest, PrintfStyleFormatting) {
  EXPECT_EQ(Sprintf("a %s b %d c %v", std::string("x"), 7, 2.5), "a x b 7 c 2.5");
  EXPECT_EQ(Sprintf("%v%%", 50), "50%");
  EXPECT_EQ(Sprintf("%d and %d", 1), "1 and %d");
  EXPECT_EQ(Sprintf("%.2f", 1.0 / 3), "0.33");
  EXPECT_EQ(JoinValues("a", 1, std::string("b")), "a 1 b");
}

// Before InitLogger the package-level calls write to standard error and create nothing:
// the agent logs while it reads its configuration, before it knows its log directory. The
// child is a fresh run of this program, so no test before it has set a logger up.
TEST(LoggerBeforeSetUpDeathTest, LinesGoToStandardErrorAndNoDirectoryIsMade) {
  // This style runs the program anew for the child instead of only forking. The exit status is a
  // set of bits: 1 if a logger already existed, 2 if logging created something in the working
  // directory. The inner block must end before _Exit, which runs no destructors and would leave
  // the temporary directory behind; the child first changes to "/" to get out of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int status = 0;
        {
          TempDir dir;
          fs::current_path(dir.path());
          if (Glogger() != nullptr) status |= 1;
          SetLogLevel("INFO");
          DEBUG("[test] below the level");
          INFOF("[test] logged before set-up %d", 1);
          if (!fs::is_empty(dir.path())) status |= 2;
          fs::current_path("/");
        }
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "\\[INFO\\]\\[test\\] logged before set-up 1\n");
}

}  // namespace
}  // namespace vigil

namespace vigil {
namespace {

// Stands for a type that Sprintf can print only through its own fmt formatter.
struct Shown {
  int v;
};

}  // namespace
}  // namespace vigil

// A specialisation must stand in a namespace that encloses the template, which vigil does not do
// for fmt; hence the namespaces are closed before it and opened again after it. It also has to
// come before the first use of the type in a format call.
template <>
struct fmt::formatter<vigil::Shown> : fmt::formatter<int> {
  auto format(const vigil::Shown& s, fmt::format_context& ctx) const { return fmt::formatter<int>::format(s.v, ctx); }
};

namespace vigil {
namespace {

// The conversion letter makes no difference for such a type: %v, %s and %d all give the
// formatter's text.
TEST(Sprintf, TypesWithOnlyADefaultFormPrintWithAnyConversion) {
  EXPECT_EQ(Sprintf("%v %s %d", Shown{1}, Shown{2}, Shown{3}), "1 2 3");
}

}  // namespace
}  // namespace vigil
