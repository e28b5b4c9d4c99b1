#pragma once
// The process table of top's batch output (the first 20 lines of "top -bn1", as
// "top -bn1|head -20" gave them): the lines after the first one that contains "PID USER",
// in top's default columns (PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+
// COMMAND).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vigil {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;
};

// One candidate line of the table.
struct TopRow {
  std::string Pid;  // field 0, not yet checked to be a number
  std::string User;
  std::string Cpu, Mem;
  std::string Command;  // field 11
};

// The first `limit` rows of the table that have at least 12 fields and whose command is
// not "top" itself (such lines are skipped without counting).
std::vector<TopRow> ParseTopTable(std::string_view out, size_t limit = 5);

// The tool, run directly, and the lines of its output that are read.
inline const std::vector<std::string>& TopArgv() {
  static const std::vector<std::string> argv{"top", "-bn1"};
  return argv;
}
inline constexpr size_t kTopLines = 20;

}  // namespace vigil
