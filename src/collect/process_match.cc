/*
 * Decides which processes belong to a watched entry, by program name (type 1) or by a piece of the
 * arguments (type 2). A table reads and normalises each command line once when built, and then
 * answers for any number of entries without further reads. Its status must be checked before its
 * matches are believed, because a failed table matches nothing.
 */
#include "collect/process_match.h"

#include <absl/status/status.h>

#include <string_view>
#include <unordered_map>

#include "collect/substring_set.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

namespace {

// Lets the table skip building the debug texts, which would cost several strings per process.
bool DebugOn() { return detail::EnsureGlogger()->Level() <= kDebug; }

// A list as its elements between "[" and "]", separated by blanks.
std::string ListText(std::vector<std::string>::const_iterator b, std::vector<std::string>::const_iterator e) {
  std::string s = "[";
  for (auto it = b; it != e; ++it) {
    if (it != b) s.push_back(' ');
    s += *it;
  }
  s.push_back(']');
  return s;
}

// Each single blank separates, so two in a row give an empty part between them, and an empty
// string gives one empty part.
std::vector<std::string> SplitAtBlanks(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t blank = s.find(' ', start);
    parts.push_back(s.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return parts;
    start = blank + 1;
  }
}

// A command line of one element may hold the whole line, as when a process rewrites its title:
// "srv: worker 1" becomes "srv:", "worker" and "1". With two or more elements, blanks inside them
// are left alone. False means there is no command line to match.
bool Prepare(std::vector<std::string>& cmdline) {
  if (cmdline.empty()) return false;
  if (cmdline.size() == 1) {
    std::vector<std::string> parts = SplitAtBlanks(cmdline[0]);
    if (parts.size() > 1) cmdline = std::move(parts);
  }
  return true;
}

std::string ProgramName(const std::string& cmd) {
  const size_t slash = cmd.rfind('/');
  return slash == std::string::npos ? cmd : cmd.substr(slash + 1);
}

// Skips the program itself. The arguments "-p" and "80" become "-p 80", so a watched name may span
// several arguments.
std::string JoinArgs(const std::vector<std::string>& cmdline) {
  std::string target;
  for (size_t i = 1; i < cmdline.size(); ++i) {
    if (i > 1) target.push_back(' ');
    target += cmdline[i];
  }
  return target;
}

}  // namespace

std::string ProcessTypeText(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

// Takes the command line by value because Prepare may rewrite it. These rules must stay the same
// as those of ProcessTable, which applies them by another route.
bool CmdlineMatches(const MonitorProcess& p, std::vector<std::string> cmdline) {
  if (!Prepare(cmdline)) return false;
  if (p.ProcessType == 1) return ProgramName(cmdline[0]) == p.ProcessName;
  if (p.ProcessType == 2 && cmdline.size() > 1) return JoinArgs(cmdline).find(p.ProcessName) != std::string::npos;
  return false;
}

ProcessTable::ProcessTable(const std::vector<int32_t>& all, const ProcessReader& reader) {
  const bool debug = DebugOn();
  processes_.reserve(all.size());
  for (int32_t pid : all) {
    absl::StatusOr<std::vector<std::string>> cmdline = reader.CmdLine(pid);
    if (!cmdline.ok()) {
      // The process ended between the listing and this read.
      if (absl::IsNotFound(cmdline.status())) {
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", LoggedBody(std::string(cmdline.status().message())));
        continue;
      }
      // Any other failure voids the whole table. Keeping the part already read would make the
      // unread processes look as if they weren't running.
      status_ = cmdline.status();
      processes_.clear();
      return;
    }
    if (!Prepare(*cmdline)) continue;
    Process p{pid, ProgramName((*cmdline)[0]), JoinArgs(*cmdline), cmdline->size() > 1};
    if (debug) {
      // Command lines are any bytes a local program chose.
      DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", pid,
             LoggedBody(ListText(cmdline->begin(), cmdline->end())), LoggedBody((*cmdline)[0]),
             LoggedBody(ListText(cmdline->begin() + 1, cmdline->end())));
      DEBUG("getInfoByProcName cmd target", LoggedBody(p.program));
      if (p.has_args) DEBUG("getInfoByProcName arg target", LoggedBody(p.args));
    }
    processes_.push_back(std::move(p));
  }
}

std::vector<std::vector<int32_t>> ProcessTable::MatchAll(const std::vector<MonitorProcess>& entries) const {
  // One slot per entry, in entry order, even when the table failed or nothing matched, so callers
  // may index it freely.
  std::vector<std::vector<int32_t>> matches(entries.size());
  if (!status_.ok()) return matches;
  // Type 1: the processes of each program name, in list order.
  std::vector<std::string_view> arg_names;
  std::vector<size_t> arg_entries;
  bool any_cmd = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].ProcessType == 1) any_cmd = true;
    if (entries[i].ProcessType == 2) {
      // The two vectors grow together and tie a name's number to its entry. With entries of types
      // 1, 2, 2, arg_entries is {1, 2}, so a hit on name 1 goes to matches[2].
      arg_names.push_back(entries[i].ProcessName);
      arg_entries.push_back(i);
    }
  }
  if (any_cmd) {
    std::unordered_map<std::string_view, std::vector<int32_t>> by_program;
    // The keys are views into the strings of processes_, which this const method doesn't change
    // while the map exists.
    for (const Process& p : processes_) by_program[p.program].push_back(p.pid);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].ProcessType != 1) continue;
      // The pid list is copied, not moved, since several entries may watch the same program name.
      if (auto it = by_program.find(entries[i].ProcessName); it != by_program.end()) matches[i] = it->second;
    }
  }
  // Type 2: every name in one scan of each process's arguments.
  if (!arg_names.empty()) {
    const SubstringSet names(arg_names);
    std::vector<uint32_t> found;
    for (const Process& p : processes_) {
      if (!p.has_args) continue;
      // The vector is reused for every process; clearing it keeps the hits of the one before from
      // being credited to this pid.
      found.clear();
      names.FindIn(p.args, found);
      for (uint32_t n : found) matches[arg_entries[n]].push_back(p.pid);
    }
  }
  return matches;
}

absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& p, const std::vector<int32_t>& all,
                                                       const ProcessReader& reader) {
  // Reads the command lines of all the pids for a single entry. For several entries, one
  // ProcessTable with MatchAll avoids repeating those reads.
  const ProcessTable table(all, reader);
  if (!table.status().ok()) return table.status();
  return std::move(table.MatchAll({p})[0]);
}

}  // namespace vigil
