/*
 * Runs real commands through ShellRunner and checks their output, status text, log lines, time
 * limits, cancellation and output cap. Every test builds its runner from the options of a
 * FakeCommands, whose scripts stand in for programs. getCmdOutBytes folds a run into either the
 * output or an error status, while Run and RunProgram return a CmdRun that keeps output, timeout
 * and error apart. The tests that kill a command have its script write a pid to a file first, so
 * that the process can be looked up in /proc afterwards.
 */
#include "exec/shell_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <absl/status/status.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "collect/fake_commands.h"
#include "procfs/host_tree.h"
#include "support/wait.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::FakeCommands;
using test_support::LogCapture;
using test_support::LogText;

// Whether a process of that pid still runs (a zombie waiting for its reaper does not).
bool Exists(pid_t pid) {
  std::string stat = test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or ')', so only the last ')'
  // surely ends it. The state letter is two characters on: in "42 (sleep) S 1" the ')' is at 9 and
  // the 'S' at 11. Text without a ')' counts as no process.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t ReadPidFile(const std::filesystem::path& p) {
  std::string s = test_support::ReadFile(p);
  // The shell creates the file before echo writes to it, so a poll can find it empty; -1 lets
  // callers wait for a value above 0.
  return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

TEST(ShellRunnerTest, OutputsAndFailuresOfTheThreeSecondRunner) {
  FakeCommands fake;
  fake.Prints("hello", "a b\nc\n");
  fake.Add("fails", "echo partial; exit 3");
  ShellRunner shell(fake.Options(500ms, 800ms));
  struct Case {
    std::string cmd;
    bool ok;
    std::string out;       // when ok
    std::string log_line;  // when not ok
  };
  // "hello" prints two line ends, hence the 2 from wc. "fails" prints before it exits with 3, yet
  // the caller gets only the error. 127 is the shell's own status for a command it cannot find.
  const Case cases[] = {
      {"hello", true, "a b\nc\n", ""},
      {"hello | wc -l", true, "2\n", ""},
      {"fails", false, "", "[sys][getCmdOutBytes] exec cmd:fails failed, error:exit status 3"},
      {"no-such-command-here", false, "",
       "[sys][getCmdOutBytes] exec cmd:no-such-command-here failed, error:exit status 127"},
      {"sleep 30", false, "", "[sys][getCmdOutBytes] exec cmd:sleep 30 timeout, killed"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that a line logged by an earlier one cannot match.
    LogCapture log;
    absl::StatusOr<std::string> got = shell.getCmdOutBytes(c.cmd);
    ASSERT_EQ(got.ok(), c.ok) << c.cmd << ": " << got.status();
    if (c.ok) {
      EXPECT_EQ(*got, c.out);
      continue;
    }
    EXPECT_NE(LogText(log).find(c.log_line), std::string::npos) << c.cmd << "\n" << log.Text();
    // The status message tells only a timeout from a failure; the command and its exit status are
    // in the log line alone.
    const bool timeout = c.cmd.starts_with("sleep");
    EXPECT_EQ(got.status().message(), timeout ? "[sys][getCmdOutBytes] exec cmd timeout, killed."
                                              : "[sys][getCmdOutBytes] exec cmd failed, error.");
  }
}

TEST(ShellRunnerTest, ATimedOutPipelineIsKilledWithItsGroupAndItsPartialOutputKept) {
  FakeCommands fake;
  const auto pidfile = fake.dir().path() / "grandchild.pid";
  // A background grandchild in the same group, and a foreground command that never ends.
  fake.Add("slow", "sleep 60 & echo $! > '" + pidfile.string() + "'; echo first; sleep 60; echo never");
  ShellRunner shell(fake.Options(300ms, 300ms));
  const auto start = std::chrono::steady_clock::now();
  CmdRun run = shell.Run("slow", shell.Limit());
  // Far above the 300ms limit but far below the 60 second sleeps. The background sleep inherits
  // the command's standard output, so a runner that waited for it to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(run.timed_out);
  // A timeout is reported by timed_out alone; error stays OK and the output read so far is kept.
  EXPECT_TRUE(run.error.ok()) << run.error;
  EXPECT_EQ(run.out, "first\n");
  const pid_t grandchild = ReadPidFile(pidfile);
  ASSERT_GT(grandchild, 0);
  // Killed by the group signal; reaped by init since its parent, the shell, is gone too.
  EXPECT_TRUE(test_support::Eventually([&] { return !Exists(grandchild); }, 10s));
}

TEST(ShellRunnerTest, StopKillsTheRunningCommandAndRefusesLaterOnes) {
  FakeCommands fake;
  const auto pidfile = fake.dir().path() / "child.pid";
  // exec puts sleep in the shell's place under the same pid, so the pid written is that of the
  // process to be killed.
  fake.Add("hang", "echo $$ > '" + pidfile.string() + "'; exec sleep 60");
  ShellRunner shell(fake.Options(30s, 30s));
  CmdRun run;
  std::thread t([&] { run = shell.Run("hang", shell.Limit()); });
  // Stop must meet a command that is already running; without this wait it could come before Run
  // has started one.
  ASSERT_TRUE(test_support::Eventually([&] { return ReadPidFile(pidfile) > 0; }));
  const pid_t child = ReadPidFile(pidfile);
  shell.Stop();
  // run is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(absl::IsCancelled(run.error)) << run.error;
  EXPECT_TRUE(test_support::Eventually([&] { return !Exists(child); }, 10s));
  EXPECT_FALSE(shell.getCmdOutBytes("echo hi").ok());
}

TEST(ShellRunnerTest, OutputIsBoundedByTheCap) {
  FakeCommands fake;
  ShellRunner::Options o = fake.Options();
  o.max_output_bytes = 1000;
  ShellRunner shell(o);
  // Reaching the cap is no error: of 100000 bytes the first 1000 come back with an OK status.
  absl::StatusOr<std::string> got = shell.getCmdOutBytes("head -c 100000 /dev/zero");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), 1000u);
}

TEST(ShellRunnerTest, ProgramsRunWithoutAShellFoundOnTheFakePath) {
  FakeCommands fake;
  // Prints the argument count and the first two arguments. The program's own name is not counted,
  // so the three words passed below give 2.
  fake.Add("pgrep", "echo \"$#:$1:$2\"");
  ShellRunner shell(fake.Options());
  // An argument with shell metacharacters reaches the program as one plain argument.
  CmdRun run = shell.RunProgram({"pgrep", "-f", "a b; $(touch x) 'q'"}, shell.LongLimit());
  ASSERT_TRUE(run.error.ok()) << run.error;
  EXPECT_EQ(run.out, "2:-f:a b; $(touch x) 'q'\n");
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(ShellRunnerTest, QuotedWordsStayOneWord) {
  FakeCommands fake;
  ShellRunner shell(fake.Options());
  // printf %s adds no line end, so the output must equal the word byte for byte, including the
  // quote, the line end and the backslash.
  for (std::string s : {"plain", "with blank", "it's", "$(echo no)", "a\nb", "'';\"\\"}) {
    absl::StatusOr<std::string> got = shell.getCmdOutBytes("printf %s " + ShellQuote(s));
    ASSERT_TRUE(got.ok()) << s;
    EXPECT_EQ(*got, s);
  }
}

}  // namespace
}  // namespace vigil
