#pragma once
// The process table of "top -bn1|head -20": the lines after the first one that contains
// "PID USER", in top's default columns (PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+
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

inline constexpr const char* kTopCommand = "top -bn1|head -20";

}  // namespace vigil
