/*
 * Runs a shell command or an argument list as one child process and reduces its end to a CmdRun,
 * or to output or an error. Both kinds go through RunArgv, which uses the environment built in the
 * constructor and a token of the one stop source. The calls that return only output pass the
 * CmdRun to OutOf, which logs a failure.
 */
#include "exec/shell_runner.h"

#include <absl/status/status.h>

#include <cstdlib>

#include "exec/child_runner.h"
#include "log/logger.h"

extern char** environ;

namespace vigil {

ShellRunner::ShellRunner() : ShellRunner(Options()) {}

ShellRunner::ShellRunner(Options options, Random& random) : options_(std::move(options)), random_(random) {
  if (options_.path_prefix.empty()) return;
  // The environment is read once, at construction, with the prefix in front of PATH.
  bool had_path = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.starts_with("PATH=")) {
      // The 5 skips "PATH=": with prefix /t, "PATH=/bin" becomes "PATH=/t:/bin", so a command in
      // /t wins over its namesake in /bin.
      entry = "PATH=" + options_.path_prefix + ":" + entry.substr(5);
      had_path = true;
    }
    env_.push_back(std::move(entry));
  }
  if (!had_path) env_.push_back("PATH=" + options_.path_prefix + ":/usr/local/bin:/usr/bin:/bin");
}

CmdRun ShellRunner::Run(const std::string& cmd, Duration limit) { return RunArgv({"/bin/sh", "-c", cmd}, limit); }

CmdRun ShellRunner::RunProgram(const std::vector<std::string>& argv, Duration limit) { return RunArgv(argv, limit); }

CmdRun ShellRunner::RunArgv(std::vector<std::string> argv, Duration limit) {
  CmdRun run;
  ChildSpec child;
  child.argv = std::move(argv);
  child.env = env_;
  child.timeout = limit;
  child.max_output_bytes = options_.max_output_bytes;
  const int64_t job = random_.Int(1000);
  absl::StatusOr<ChildResult> r = RunChild(child, stop_.get_token());
  if (!r.ok()) {
    run.error = r.status();
    run.error_text = std::string(r.status().message());
    return run;
  }
  run.out = std::move(r->out);
  run.timed_out = r->timed_out;
  if (r->out_truncated) {
    WARNF("[sys][CmdRunWithTimeout] job %d: output of %s cut at %d bytes", job, child.argv.back(),
          options_.max_output_bytes);
  }
  // A time-out is tested first and leaves run.error OK, so a caller must look at timed_out as well
  // as error, as OutOf does.
  if (r->timed_out) {
    DEBUGF("[sys][CmdRunWithTimeout] job %d timed out, process group %d killed", job, r->pid);
  } else if (r->stopped) {
    run.error = absl::CancelledError("stopped, process group killed");
  } else if (!r->Succeeded()) {
    run.error = absl::UnknownError(DescribeEnd(*r));
  }
  if (!run.error.ok()) run.error_text = std::string(run.error.message());
  return run;
}

absl::StatusOr<std::string> ShellRunner::CmdOut(const std::string& cmd, Duration limit) {
  return OutOf(Run(cmd, limit), cmd);
}

absl::StatusOr<std::string> ShellRunner::getProgramOutBytes(const std::vector<std::string>& argv) {
  return OutOf(RunProgram(argv, options_.limit), ArgvText(argv));
}

absl::StatusOr<std::string> ShellRunner::OutOf(CmdRun run, const std::string& shown) {
  if (run.timed_out) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", shown);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  // Every cause, a stop included, becomes the same Unknown error; only the log line tells them
  // apart, and partial output is dropped.
  if (!run.error.ok()) {
    ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", shown, run.error_text);
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(run.out);
}

std::string ArgvText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    // Nothing is quoted, so {"a b"} and {"a", "b"} give the same text: fit for a log line, not for
    // running.
    if (!text.empty()) text.push_back(' ');
    text += a;
  }
  return text;
}

// Within single quotes the shell takes everything literally except the quote itself, which has to
// close the word, follow escaped and open it again: it's becomes 'it'\''s'. An empty string
// becomes '', still one word.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

}  // namespace vigil
