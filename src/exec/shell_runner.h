#pragma once
// The collectors' shell commands: "sh -c COMMAND" on the shared child runner (own process
// group, killed as a group at the limit, always reaped), standard output collected in
// memory up to a cap.
//
// Commands are fixed texts of the agent; the only values ever put into them are numbers
// (ports, pids) and quoted local paths. Names and command lines of processes are only
// compared with output, never put into a command.
//
// Thread safety: every call may come from any thread at once. Stop() kills the commands
// running at that moment (their process groups) and makes every later call fail at once:
// the agent stops its collectors with it, so that no child outlives the agent's stop.
#include <absl/status/statusor.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/random.h"

namespace vigil {

// How one command ended.
struct CmdRun {
  std::string out;         // standard output, partial after a time-out, at most the cap
  bool timed_out = false;  // killed with its group at the limit
  absl::Status error;      // not OK: failed to start, exited non-zero, died, or stopped
  std::string error_text;  // the error for log lines ("exit status 1", ...)
};

inline constexpr Duration kCmdLimit = std::chrono::seconds(3);
inline constexpr Duration kCmdLimitLong = std::chrono::seconds(5);
// More output than any of the collectors' commands gives on a large host.
inline constexpr size_t kCmdOutputCap = size_t{16} << 20;

class ShellRunner {
 public:
  struct Options {
    // Directories put in front of PATH for the commands (tests place fake commands
    // there); empty: the agent's own PATH.
    std::string path_prefix;
    size_t max_output_bytes = kCmdOutputCap;
    // The limits of the 3-second and the 5-second commands (tests shorten them).
    Duration limit = kCmdLimit;
    Duration long_limit = kCmdLimitLong;
  };

  ShellRunner();
  explicit ShellRunner(Options options, Random& random = ProcessRandom());

  // "sh -c cmd" with `limit`. A time-out is not an error by itself: the partial output is
  // returned with `timed_out`, and the group has been killed.
  CmdRun Run(const std::string& cmd, Duration limit);
  // A program with its arguments, without a shell.
  CmdRun RunProgram(const std::vector<std::string>& argv, Duration limit);

  // The standard output of "sh -c cmd" within 3 seconds, or an error after logging
  // "[sys][getCmdOutBytes] exec cmd:... timeout, killed" or "... failed, error:...".
  absl::StatusOr<std::string> getCmdOutBytes(const std::string& cmd) { return CmdOut(cmd, options_.limit); }
  // The same within 5 seconds.
  absl::StatusOr<std::string> getCmdOutBytes5s(const std::string& cmd) { return CmdOut(cmd, options_.long_limit); }

  // The standard output of a program run directly (no shell) within 3 seconds, or an
  // error after logging the same lines, which name the command line as run.
  absl::StatusOr<std::string> getProgramOutBytes(const std::vector<std::string>& argv);

  // The two limits in force.
  Duration Limit() const { return options_.limit; }
  Duration LongLimit() const { return options_.long_limit; }

  void Stop() { stop_.request_stop(); }
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  absl::StatusOr<std::string> CmdOut(const std::string& cmd, Duration limit);
  absl::StatusOr<std::string> OutOf(CmdRun run, const std::string& shown);
  CmdRun RunArgv(std::vector<std::string> argv, Duration limit);

  Options options_;
  Random& random_;
  std::vector<std::string> env_;  // empty: the agent's environment
  std::stop_source stop_;
};

// `s` as one single-quoted word of the shell.
std::string ShellQuote(const std::string& s);

// A program's arguments as a command line for log lines: joined by blanks.
std::string ArgvText(const std::vector<std::string>& argv);

}  // namespace vigil
