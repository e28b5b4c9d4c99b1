#pragma once
// Runs one program as a child process, collects its standard output and error, and makes
// sure that nothing of it outlives the call: the shared runner for plugin scripts and for
// the shell commands of the collectors.
//
// What a child gets:
// - its own process group (the child is the leader, pgid == pid), so that the whole tree
//   it starts can be killed at once;
// - standard input from /dev/null, standard output and error on two pipes of the runner;
// - no other file descriptor of the agent: everything from 3 up is closed in the child.
//   Every descriptor the agent opens should still be O_CLOEXEC (open(O_CLOEXEC),
//   pipe2, socket(SOCK_CLOEXEC), accept4, eventfd(EFD_CLOEXEC)...), so that no other way
//   of starting a program can leak it; the runner's own close-from makes leaks harmless
//   for the children it starts either way;
// - an empty signal mask and every signal at its default disposition. The agent blocks
//   SIGINT/SIGTERM/SIGQUIT in all its threads (to take them with sigwait) and may ignore
//   others; a child inherits neither.
//
// How a run ends:
// - The direct child exits and both pipes reach end-of-file: the normal end. Descendants
//   that let go of both pipes (e.g. `nohup daemon >/dev/null 2>&1 &`) are left alone.
// - The direct child exits but a descendant still holds a pipe open: the runner reads on
//   for a short grace period (kLingerGrace) and then SIGKILLs the whole process group
//   (`group_killed`), so a forgotten background job can never make a call hang.
// - A stream passes its cap while ChildSpec::kill_on_overflow is set (`overflowed`), the
//   deadline passes (`timed_out`) or `stop` is requested (`stopped`): SIGKILL to the
//   whole process group at once (no SIGTERM first: children of the agent must not be able
//   to delay it), and to the direct child by its pid in case it moved to another group.
// After a kill the runner reads what is left in the pipes until they close, or for at most
// kDrainLimit (a process that left the group, e.g. by setsid, may still hold them), and
// then always reaps the child: no zombie remains. The group is only ever signalled while
// the direct child is not reaped yet, so its process-group id cannot have been reused.
//
// The runner never writes to the child, so it never meets SIGPIPE. It drains output past
// the byte cap instead of closing its end, so a chatty child is not killed by SIGPIPE
// either. Interrupted system calls (EINTR) are resumed.
//
// Thread safety: RunChild may be called from any number of threads at once. It keeps no
// global state; it relies on the following process-wide rules:
// - nothing in the agent reaps children it did not start (no wait(), waitpid(-1, ...) or
//   SIGCHLD set to SIG_IGN), otherwise the exit status is lost (the call then returns an
//   Internal error);
// - the agent does not change its own environment after start-up (setenv/putenv are not
//   thread-safe); a child with an empty ChildSpec::env inherits `environ` as it is.
// The deadline is waited for in the calling thread: one poll over the two pipes, a pidfd
// of the child (pidfd_open, Linux 5.3 and later; older kernels fall back to polling the
// child's state every kFallbackTick) and, when `stop` can be requested, an eventfd.
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"

namespace vigil {

struct ChildSpec {
  // argv[0] is the program. Without a '/' it is looked up in the directories of PATH: the
  // PATH entry of `env` when `env` is given and has one, else the agent's PATH, else
  // "/usr/local/bin:/usr/bin:/bin". A relative path (or PATH directory) is taken
  // relative to `cwd` when `cwd` is given.
  std::vector<std::string> argv{};
  // "NAME=value" entries. Empty: the child inherits the agent's environment.
  std::vector<std::string> env{};
  // Working directory of the child. Empty: the agent's.
  std::string cwd{};
  // Limit on the whole run, measured on the steady clock from the start. <= 0: none.
  Duration timeout{0};
  // Cap of each captured stream; output past it is read and dropped.
  size_t max_output_bytes = size_t{1} << 20;
  // When a stream passes the cap, SIGKILL the whole process group at once instead of
  // reading on (`overflowed`): for children that might write without end.
  bool kill_on_overflow = false;
  // Nothing the child started outlives the run: at its end every remaining descendant is
  // killed, also one that left the process group (run_descendants.h).
  bool end_descendants = false;
};

struct ChildResult {
  std::string out, err;        // captured standard output and error, each at most the cap
  bool out_truncated = false;  // the stream had more bytes than the cap
  bool err_truncated = false;
  bool timed_out = false;     // the deadline passed before the child exited; group killed
  bool stopped = false;       // the stop token was requested and the group was killed
  bool overflowed = false;    // a stream passed the cap with kill_on_overflow set; group killed
  bool group_killed = false;  // the runner sent SIGKILL to the process group (any reason)
  int exit_code = -1;         // exit status of the direct child; -1 when ended by a signal
  int term_signal = 0;        // signal that ended the direct child; 0 when it exited
  pid_t pid = -1;             // process id (and process-group id) the child had
  Duration elapsed{0};        // from the start to the reaping of the child

  // Exited by itself with status 0 (not timed out, not stopped, not killed for its output).
  bool Succeeded() const { return exit_code == 0 && !timed_out && !stopped && !overflowed; }
};

// A short text for logs: "exit status 3", "killed by signal 9 (timed out after 3000 ms)".
std::string DescribeEnd(const ChildResult& r);

// {"/bin/sh", "-c", command}.
ChildSpec ShellCommand(std::string command, Duration timeout = Duration{0});

// Starts cmd.argv and waits until it has ended, collecting its output (see above).
//
// A non-zero exit status, a death by a signal, a time-out and a stop are normal results.
// Errors: InvalidArgument (empty argv, a NUL byte in an argument or environment entry),
// NotFound (program not found, working directory missing), PermissionDenied (program not
// executable), Cancelled (`stop` was already requested: nothing is started), Internal
// (a system call of the runner failed); the message names the program.
absl::StatusOr<ChildResult> RunChild(const ChildSpec& cmd, std::stop_token stop = {});

// How long a descendant may keep the pipes open after the direct child has exited.
inline constexpr std::chrono::milliseconds kLingerGrace{100};
// How long the pipes are read after the group was killed.
inline constexpr std::chrono::milliseconds kDrainLimit{500};
// Polling period for the child's state when the kernel has no pidfd_open.
inline constexpr std::chrono::milliseconds kFallbackTick{10};

namespace exec_internal {
// RunChild with the pidfd use chosen by the caller; tests run the fallback of old kernels
// with use_pidfd = false.
absl::StatusOr<ChildResult> RunChild(const ChildSpec& cmd, std::stop_token stop, bool use_pidfd);
}  // namespace exec_internal

}  // namespace vigil
