#pragma once
// Which processes a watched name stands for (getInfoByProcName). Type 1 ("cmd"): the last
// path element of the program equals the name. Type 2 ("arg"): the arguments joined with
// blanks contain the name. The name is only compared, as plain text.
//
// A pass reads every process's command line once into a ProcessTable and matches all
// watched entries against it: type 1 by a lookup of the program name, type 2 with one
// scan of each process's arguments for all names at once, so that a pass costs the
// command lines plus the matches, not the command lines times the entries.
#include <absl/status/statusor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/monitor_lists.h"
#include "procfs/process_reader.h"

namespace vigil {

// "cmd" for 1, "arg" for 2, empty for any other number.
std::string ProcessTypeText(int32_t type);

// Whether one command line matches. A command line of exactly one element holding
// blanks (a program that rewrote its arguments into one string) is split at every single
// blank first.
bool CmdlineMatches(const MonitorProcess& p, std::vector<std::string> cmdline);

// The command lines of one pass.
class ProcessTable {
 public:
  // Reads the command line of every pid of `all`, in list order. A process that ended
  // meanwhile is logged ("[funcs][getInfoByProcName] failed: ...") and left out; any
  // other failure to read a command line is kept as status(): it fails every entry.
  ProcessTable(const std::vector<int32_t>& all, const ProcessReader& reader);

  const absl::Status& status() const { return status_; }

  // For each entry, its matching pids in list order; all empty when status() is not OK.
  std::vector<std::vector<int32_t>> MatchAll(const std::vector<MonitorProcess>& entries) const;

 private:
  struct Process {
    int32_t pid;
    std::string program;  // the last path element of element 0
    std::string args;     // the elements after element 0 joined with blanks
    bool has_args;        // more than one element
  };
  std::vector<Process> processes_;
  absl::Status status_;
};

// The matching pids of `all` for one entry, in list order (a table of one entry). A
// process that ended meanwhile is logged and skipped; any other failure to read a command
// line ends the search with that error.
absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& p, const std::vector<int32_t>& all,
                                                       const ProcessReader& reader);

}  // namespace vigil
