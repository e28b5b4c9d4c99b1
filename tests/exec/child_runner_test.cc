#include "exec/child_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using test_support::Eventually;
using test_support::ReadFile;
using test_support::TempDir;
using ::testing::HasSubstr;

ChildSpec Sh(const std::string& command, Duration timeout = Duration{0}) { return ShellCommand(command, timeout); }

ChildResult MustRun(const ChildSpec& cmd, std::stop_token stop = {}) {
  auto r = RunChild(cmd, stop);
  EXPECT_TRUE(r.ok()) << r.status();
  return r.ok() ? *r : ChildResult{};
}

pid_t ReadPid(const std::filesystem::path& p) {
  std::string text = ReadFile(p);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// True while `pid` exists and is not a zombie (an orphan that was killed stays a zombie
// until whatever adopted it reaps it).
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// No child of the test process is left, reaped or not.
void ExpectNoChildren() {
  int st;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Makes the test process the reaper of orphaned descendants for one test, so that a
// killed grandchild can be reaped (and its end checked) here.
class SubreaperScope {
 public:
  SubreaperScope() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// 1. A child and its grandchild both ignore SIGTERM; the time-out kills both.
TEST(ChildRunnerTest, TimeoutKillsTheWholeProcessGroup) {
  TempDir dir;
  auto script = dir.Write(
      "stubborn.sh",
      "trap '' TERM\n"
      "echo $$ > \"$1/child.pid\"\n"
      "sh -c 'trap \"\" TERM; echo $$ > \"$1/grandchild.tmp\"; mv \"$1/grandchild.tmp\" \"$1/grandchild.pid\"; "
      "exec sleep 30' grandchild \"$1\" &\n"
      "while [ ! -e \"$1/grandchild.pid\" ]; do sleep 0.01; done\n"
      "echo started\n"
      "exec sleep 30\n");
  SubreaperScope subreaper;
  ChildSpec cmd{.argv = {"/bin/sh", script.string(), dir.str()}, .timeout = milliseconds(300)};
  auto start = std::chrono::steady_clock::now();
  ChildResult r = MustRun(cmd);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.group_killed);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_THAT(DescribeEnd(r), HasSubstr("timed out"));

  pid_t child = ReadPid(dir.path() / "child.pid");
  pid_t grandchild = ReadPid(dir.path() / "grandchild.pid");
  ASSERT_EQ(child, r.pid);
  ASSERT_GT(grandchild, 0);
  // The child was reaped by the runner.
  errno = 0;
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The orphaned grandchild came to this process; it was killed by SIGKILL too.
  int st = 0;
  EXPECT_TRUE(Eventually([&] { return ::waitpid(grandchild, &st, WNOHANG) == grandchild; }, milliseconds(3000)));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  errno = 0;
  EXPECT_EQ(::kill(grandchild, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ExpectNoChildren();
}

// 2. Both pipes full at once: read concurrently, so no deadlock.
TEST(ChildRunnerTest, ReadsBothStreamsConcurrently) {
  ChildSpec cmd = Sh("head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait", std::chrono::seconds(20));
  cmd.max_output_bytes = 32 << 20;
  ChildResult r = MustRun(cmd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 10485760u);
  EXPECT_EQ(r.err.size(), 10485760u);
  EXPECT_FALSE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
  EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(r.Succeeded());
  ExpectNoChildren();
}

// Interleaved lines on both streams keep their order within each stream.
TEST(ChildRunnerTest, InterleavedStreamsKeepTheirOrder) {
  ChildResult r = MustRun(Sh("i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"));
  std::string want_out, want_err;
  for (int i = 0; i < 2000; ++i) {
    want_out += "out" + std::to_string(i) + "\n";
    want_err += "err" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(r.out, want_out);
  EXPECT_EQ(r.err, want_err);
  EXPECT_EQ(r.exit_code, 0);
}

// 3. Output past the cap is dropped, but still read: the child ends normally.
TEST(ChildRunnerTest, CapTruncatesExactlyAndTheChildCompletes) {
  ChildSpec cmd = Sh("head -c 1000000 /dev/zero; echo done >&2; exit 0", std::chrono::seconds(10));
  cmd.max_output_bytes = 4096;
  ChildResult r = MustRun(cmd);
  EXPECT_EQ(r.out.size(), 4096u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.err_truncated);
  EXPECT_EQ(r.exit_code, 0);  // not killed by SIGPIPE
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.group_killed);
}

// An endless writer, with a background writer in its group, is killed as soon as a
// stream passes the cap when asked for, on either stream; output up to the cap alone
// does not trigger it.
TEST(ChildRunnerTest, OverflowKillsTheWholeGroupWhenAskedFor) {
  struct Case {
    const char* name;
    const char* command;
    bool overflow;
  };
  const Case cases[] = {
      {"endless standard output", "yes y & exec yes x", true},
      {"endless standard error", "yes y >&2 & exec yes x >&2", true},
      {"exactly the cap", "printf 1234; exit 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubreaperScope subreaper;
    ChildSpec cmd = Sh(c.command, std::chrono::seconds(20));
    cmd.max_output_bytes = 4;
    cmd.kill_on_overflow = true;
    auto start = std::chrono::steady_clock::now();
    ChildResult r = MustRun(cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.overflowed, c.overflow);
    EXPECT_EQ(r.group_killed, c.overflow);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.Succeeded(), !c.overflow);
    EXPECT_EQ(r.out.size() + r.err.size(), 4u);
    if (c.overflow) {
      EXPECT_EQ(r.term_signal, SIGKILL);
      EXPECT_THAT(DescribeEnd(r), HasSubstr("output passed the cap"));
      // The background writer of the group was killed too: it comes to this process.
      int st = 0;
      pid_t w = -1;
      EXPECT_TRUE(Eventually([&] { return (w = ::waitpid(-1, &st, WNOHANG)) > 0; }, milliseconds(3000)));
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
    ExpectNoChildren();
  }
}

TEST(ChildRunnerTest, OutputOfExactlyTheCapIsNotTruncated) {
  ChildSpec cmd = Sh("printf 12345; printf abcdef >&2");
  cmd.max_output_bytes = 5;
  ChildResult r = MustRun(cmd);
  EXPECT_EQ(r.out, "12345");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_EQ(r.err, "abcde");
  EXPECT_TRUE(r.err_truncated);
}

TEST(ChildRunnerTest, ZeroCapDropsEverything) {
  ChildSpec cmd = Sh("echo something; echo else >&2");
  cmd.max_output_bytes = 0;
  ChildResult r = MustRun(cmd);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);
  EXPECT_EQ(r.exit_code, 0);
}

// 4. Descriptors of the agent opened without O_CLOEXEC do not reach the child.
TEST(ChildRunnerTest, OnlyStandardDescriptorsReachTheChild) {
  std::vector<int> leaky;
  for (int i = 0; i < 3; ++i) leaky.push_back(::open("/dev/null", O_RDONLY));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  leaky.push_back(p[0]);
  leaky.push_back(p[1]);
  leaky.push_back(::dup(1));
  leaky.push_back(::fcntl(2, F_DUPFD, 100));
  for (int fd : leaky) {
    ASSERT_GE(fd, 3);
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  // The shell lists its own descriptors through a separate ls process, so the directory
  // descriptor of the listing is not part of what is listed.
  ChildResult r = MustRun(Sh("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string fd0, fd1, fd2, n0, n1, n2, extra;
  lines >> n0 >> n1 >> n2 >> fd0 >> fd1 >> fd2;
  EXPECT_EQ(n0 + n1 + n2, "012") << r.out;
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_THAT(fd1, ::testing::StartsWith("pipe:["));
  EXPECT_THAT(fd2, ::testing::StartsWith("pipe:["));
  EXPECT_NE(fd1, fd2);
  EXPECT_FALSE(lines >> extra) << r.out;
  EXPECT_EQ(r.err, "");
  for (int fd : leaky) ::close(fd);
}

// Restores the calling thread's signal mask and the disposition of one signal.
class SignalStateScope {
 public:
  explicit SignalStateScope(int sig) : sig_(sig) {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(sig_, nullptr, &action_);
  }
  ~SignalStateScope() {
    sigaction(sig_, &action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  int sig_;
  sigset_t mask_;
  struct sigaction action_;
};

uint64_t StatusMask(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
}

// 5. The child starts with an empty signal mask and default dispositions.
TEST(ChildRunnerTest, ChildGetsEmptyMaskAndDefaultDispositions) {
  SignalStateScope keep(SIGUSR1);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ign, nullptr), 0);
  std::string parent = ReadFile("/proc/thread-self/status");
  ASSERT_NE(StatusMask(parent, "SigBlk") & (uint64_t{1} << (SIGTERM - 1)), 0u);
  ASSERT_NE(StatusMask(parent, "SigIgn") & (uint64_t{1} << (SIGUSR1 - 1)), 0u);

  // Run directly (no shell in between that could change anything).
  ChildResult r = MustRun(ChildSpec{.argv = {"cat", "/proc/self/status"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  uint64_t blocked = StatusMask(r.out, "SigBlk");
  uint64_t ignored = StatusMask(r.out, "SigIgn");
  EXPECT_EQ(blocked & (uint64_t{1} << (SIGTERM - 1)), 0u);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGUSR1 - 1)), 0u);
  EXPECT_EQ(blocked, 0u) << r.out;
  EXPECT_EQ(ignored, 0u) << r.out;

  // And the default disposition really applies: SIGTERM ends a shell that was started
  // with SIGTERM blocked in the parent.
  ChildResult killed = MustRun(Sh("kill -TERM $$; sleep 5"));
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.group_killed);
}

TEST(ChildRunnerTest, ChildLeadsANewProcessGroupWithStdinFromDevNull) {
  ChildResult r = MustRun(ChildSpec{.argv = {"cat", "/proc/self/stat", "-"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "pid (comm) state ppid pgrp ..."; reading "-" (standard input) gives nothing.
  std::istringstream rest(r.out.substr(r.out.rfind(')') + 2));
  char state;
  pid_t ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_EQ(pgrp, r.pid);
  EXPECT_NE(pgrp, ::getpgrp());
  EXPECT_EQ(r.out.back(), '\n');
}

// 6. Program lookup, errors, exit status and standard error.
TEST(ChildRunnerTest, ExitStatusAndStandardErrorAreReturned) {
  ChildResult r = MustRun(Sh("echo x >&2; exit 3"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "x\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(DescribeEnd(r), "exit status 3");

  ChildResult unlimited = MustRun(Sh("echo ok", Duration::max()));
  EXPECT_EQ(unlimited.out, "ok\n");
  EXPECT_FALSE(unlimited.timed_out);
}

TEST(ChildRunnerTest, ProgramIsSearchedOnThePathOfTheGivenEnvironment) {
  TempDir dir;
  auto tool = dir.Write("bin/vigil-test-tool", "#!/bin/sh\necho \"tool $FOO $*\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  ChildSpec cmd{.argv = {"vigil-test-tool", "a", "b"},
                .env = {"FOO=bar", "PATH=/nonexistent:" + dir.str() + "/bin:/usr/bin:/bin"}};
  ChildResult r = MustRun(cmd);
  EXPECT_EQ(r.out, "tool bar a b\n");
  EXPECT_EQ(r.exit_code, 0);

  // Not on the agent's PATH.
  auto missing = RunChild(ChildSpec{.argv = {"vigil-test-tool"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr("\"vigil-test-tool\" not found in PATH"));

  // The agent's PATH is used when the given environment has none.
  ChildResult inherited = MustRun(ChildSpec{.argv = {"sh", "-c", "echo \"$FOO\""}, .env = {"FOO=only"}});
  EXPECT_EQ(inherited.out, "only\n");

  // A relative PATH entry is taken relative to the working directory.
  ChildResult relative = MustRun(ChildSpec{.argv = {"vigil-test-tool"}, .env = {"PATH=bin"}, .cwd = dir.str()});
  EXPECT_EQ(relative.out, "tool  \n");
}

TEST(ChildRunnerTest, StartFailuresAreErrors) {
  TempDir dir;
  auto plain = dir.Write("not-executable.sh", "echo hi\n");
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto r1 = RunChild(ChildSpec{.argv = {"vigil-no-such-program-xyz"}});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(r1.status().message()), HasSubstr("vigil-no-such-program-xyz"));

  auto r2 = RunChild(ChildSpec{.argv = {dir.str() + "/missing.sh"}});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(r2.status().message()), HasSubstr("missing.sh"));

  // No execute bit at all: refused even to root.
  auto r3 = RunChild(ChildSpec{.argv = {plain.string()}});
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.status().code(), absl::StatusCode::kPermissionDenied) << r3.status();
  EXPECT_THAT(std::string(r3.status().message()), HasSubstr("not-executable.sh"));

  auto r4 = RunChild(ChildSpec{.argv = {dir.str()}});  // a directory
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.status().code(), absl::StatusCode::kPermissionDenied);

  auto r5 = RunChild(ChildSpec{.argv = {"sh", "-c", "true"}, .cwd = dir.str() + "/nowhere"});
  ASSERT_FALSE(r5.ok());
  EXPECT_EQ(r5.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(r5.status().message()), HasSubstr("nowhere"));

  auto r6 = RunChild(ChildSpec{});
  EXPECT_EQ(r6.status().code(), absl::StatusCode::kInvalidArgument);
  auto r7 = RunChild(ChildSpec{.argv = {"sh", std::string("-c\0x", 4)}});
  EXPECT_EQ(r7.status().code(), absl::StatusCode::kInvalidArgument);
  ExpectNoChildren();
}

TEST(ChildRunnerTest, RunsInTheGivenDirectory) {
  TempDir dir;
  dir.Write("sub/run.sh", "pwd\n");
  ChildResult r = MustRun(ChildSpec{.argv = {"/bin/sh", "run.sh"}, .cwd = dir.str() + "/sub"});
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path() / "sub").string() + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// 7. A stop request ends a long child promptly.
TEST(ChildRunnerTest, StopRequestKillsAndReaps) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  ChildResult r = MustRun(Sh("echo begun; sleep 30 & sleep 30"), source.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.group_killed);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "begun\n");
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(1500));
  errno = 0;
  EXPECT_EQ(::kill(r.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ExpectNoChildren();
}

TEST(ChildRunnerTest, StopRequestedBeforeTheStartStartsNothing) {
  std::stop_source source;
  source.request_stop();
  auto r = RunChild(Sh("echo never"), source.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
  ExpectNoChildren();
}

// The direct child exits while a background job still holds standard output: the call
// ends after the short grace period and the job is killed with the group.
TEST(ChildRunnerTest, LingeringDescendantHoldingThePipesIsKilled) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  ChildResult r = MustRun(Sh("sleep 30 & echo $! > " + dir.str() + "/bg.pid; echo hi"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_TRUE(r.group_killed);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_LT(took, milliseconds(1500));
  pid_t bg = ReadPid(dir.path() / "bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return !Running(bg); }, milliseconds(3000)));
}

// A descendant that left the process group but holds the pipes is not killed; the runner
// stops reading after kDrainLimit and returns anyway.
TEST(ChildRunnerTest, PipesHeldOutsideTheGroupDoNotBlockTheCall) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  ChildResult r = MustRun(Sh("setsid sh -c 'echo $$ > " + dir.str() +
                             "/escaped.pid; exec sleep 30' & "
                             "while [ ! -e " +
                             dir.str() + "/escaped.pid ]; do sleep 0.01; done; echo hi"));
  auto took = std::chrono::steady_clock::now() - start;
  pid_t escaped = ReadPid(dir.path() / "escaped.pid");
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(Running(escaped));  // outside the group: the kill did not reach it
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.group_killed);
  EXPECT_GE(took, kLingerGrace + kDrainLimit);
  EXPECT_LT(took, kLingerGrace + kDrainLimit + milliseconds(1000));
  ExpectNoChildren();
}

// A background job that let go of both pipes is not the runner's business.
TEST(ChildRunnerTest, DetachedDescendantIsLeftAlone) {
  TempDir dir;
  ChildResult r = MustRun(Sh("sleep 30 >/dev/null 2>&1 & echo $! > " + dir.str() + "/bg.pid; echo hi"));
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_FALSE(r.group_killed);
  pid_t bg = ReadPid(dir.path() / "bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Running(bg));
  ::kill(bg, SIGKILL);
}

// Asked to, the runner ends every descendant with the run: also one that left the process
// group (setsid) and the pipes, and one below it. Both are killed and reaped.
TEST(ChildRunnerTest, EndDescendantsKillsWhatLeftTheGroup) {
  TempDir dir;
  ChildSpec cmd = Sh("setsid sh -c 'sleep 30 & echo $! > " + dir.str() +
                     "/inner.pid; exec sleep 30' </dev/null >/dev/null 2>&1 & echo $! > " + dir.str() +
                     "/bg.pid; while [ ! -s " + dir.str() + "/inner.pid ]; do sleep 0.05; done; echo hi");
  cmd.end_descendants = true;
  ChildResult r = MustRun(cmd);
  EXPECT_EQ(r.out, "hi\n");
  const pid_t bg = ReadPid(dir.path() / "bg.pid"), inner = ReadPid(dir.path() / "inner.pid");
  ASSERT_GT(bg, 0);
  ASSERT_GT(inner, 0);
  EXPECT_FALSE(Running(bg));
  // The inner one was the escaped child's child: init or another reaper takes it.
  EXPECT_TRUE(test_support::Eventually([&] { return !Running(inner); }));
  ExpectNoChildren();
}

// Closing both streams does not end the watch: the deadline still applies.
TEST(ChildRunnerTest, DeadlineAppliesAfterTheChildClosedItsOutput) {
  ChildResult r = MustRun(Sh("echo bye; exec >&- 2>&-; sleep 30", milliseconds(200)));
  EXPECT_EQ(r.out, "bye\n");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  ExpectNoChildren();
}

// Kernels without pidfd_open: the child's state is polled instead.
TEST(ChildRunnerTest, FallbackWithoutPidfd) {
  auto ok = exec_internal::RunChild(Sh("echo fine; exit 7"), {}, false);
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->out, "fine\n");
  EXPECT_EQ(ok->exit_code, 7);

  auto closed = exec_internal::RunChild(Sh("exec >&- 2>&-; sleep 0.1; exit 4"), {}, false);
  ASSERT_TRUE(closed.ok()) << closed.status();
  EXPECT_EQ(closed->exit_code, 4);

  auto start = std::chrono::steady_clock::now();
  auto slow = exec_internal::RunChild(Sh("trap '' TERM; sleep 30 & sleep 30", milliseconds(200)), {}, false);
  ASSERT_TRUE(slow.ok()) << slow.status();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 30 s sleeps
  ExpectNoChildren();
}

std::atomic<int> alarms{0};
void CountAlarm(int) { alarms++; }

// A signal handler installed without SA_RESTART interrupts ppoll, read and waitpid with
// EINTR every millisecond; the runs are not disturbed.
TEST(ChildRunnerTest, InterruptedSystemCallsAreResumed) {
  SignalStateScope keep(SIGALRM);
  struct sigaction sa {};
  sa.sa_handler = CountAlarm;
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  ChildSpec cmd = Sh("i=0; while [ $i -lt 20 ]; do echo $i; i=$((i+1)); sleep 0.01; done; head -c 300000 /dev/zero >&2",
                     std::chrono::seconds(10));
  ChildResult r = MustRun(cmd);
  ChildResult slow = MustRun(Sh("sleep 30", milliseconds(200)));

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GT(alarms.load(), 10);
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.term_signal, SIGKILL);
  ExpectNoChildren();
}

TEST(ChildRunnerTest, FourChildrenAtOnce) {
  constexpr int kRuns = 4;
  std::vector<ChildResult> results(kRuns);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        std::string id = std::to_string(i);
        ChildSpec cmd = Sh("for k in 1 2 3; do echo " + id + "-$k; echo e" + id + " >&2; sleep 0.05; done; exit " + id,
                           std::chrono::seconds(10));
        if (i == 3) cmd = Sh("echo " + id + "-1; sleep 30", milliseconds(300));  // one of them times out
        auto r = RunChild(cmd);
        if (!r.ok()) {
          failures++;
          return;
        }
        results[i] = *r;
      });
    }
  }
  ASSERT_EQ(failures.load(), 0);
  std::set<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    std::string id = std::to_string(i);
    EXPECT_EQ(results[i].out, id + "-1\n" + id + "-2\n" + id + "-3\n");
    EXPECT_EQ(results[i].err, "e" + id + "\ne" + id + "\ne" + id + "\n");
    EXPECT_EQ(results[i].exit_code, i);
    EXPECT_FALSE(results[i].timed_out);
    pids.insert(results[i].pid);
  }
  EXPECT_EQ(results[3].out, "3-1\n");
  EXPECT_TRUE(results[3].timed_out);
  pids.insert(results[3].pid);
  EXPECT_EQ(pids.size(), 4u);
  ExpectNoChildren();
}

}  // namespace
}  // namespace vigil
