#include "collect/process_match.h"

#include <absl/status/status.h>

#include "log/logger.h"

namespace vigil {

namespace {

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

bool Matches(const MonitorProcess& p, const std::vector<std::string>& cmdline, bool debug) {
  if (p.ProcessType == 1) {
    const std::string& cmd = cmdline[0];
    size_t slash = cmd.rfind('/');
    std::string target = slash == std::string::npos ? cmd : cmd.substr(slash + 1);
    if (debug) DEBUG("getInfoByProcName cmd target", target);
    return target == p.ProcessName;
  }
  if (p.ProcessType == 2 && cmdline.size() > 1) {
    std::string target;
    for (size_t i = 1; i < cmdline.size(); ++i) {
      if (i > 1) target.push_back(' ');
      target += cmdline[i];
    }
    if (debug) DEBUG("getInfoByProcName arg target", target);
    return target.find(p.ProcessName) != std::string::npos;
  }
  return false;
}

bool Prepare(std::vector<std::string>& cmdline) {
  if (cmdline.empty()) return false;
  if (cmdline.size() == 1) {
    std::vector<std::string> parts = SplitAtBlanks(cmdline[0]);
    if (parts.size() > 1) cmdline = std::move(parts);
  }
  return true;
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

bool CmdlineMatches(const MonitorProcess& p, std::vector<std::string> cmdline) {
  return Prepare(cmdline) && Matches(p, cmdline, false);
}

absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& p, const std::vector<int32_t>& all,
                                                       const ProcessReader& reader) {
  std::vector<int32_t> matches;
  const bool debug = DebugOn();
  for (int32_t pid : all) {
    absl::StatusOr<std::vector<std::string>> cmdline = reader.CmdLine(pid);
    if (!cmdline.ok()) {
      // The process ended between the listing and this read.
      if (absl::IsNotFound(cmdline.status())) {
        ERRORF("[funcs][getInfoByProcName] failed: %s\n", std::string(cmdline.status().message()));
        continue;
      }
      return cmdline.status();
    }
    if (!Prepare(*cmdline)) continue;
    if (debug) {
      DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", pid, ListText(cmdline->begin(), cmdline->end()),
             (*cmdline)[0], ListText(cmdline->begin() + 1, cmdline->end()));
    }
    if (Matches(p, *cmdline, debug)) matches.push_back(pid);
  }
  return matches;
}

}  // namespace vigil
