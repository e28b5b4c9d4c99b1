/*
 * Converts the memory and load average texts into plain structs. The overloads taking a path read
 * into the caller's buffer and hand its text to the parser, while the one taking a root brings a
 * buffer of its own. A missing memory key just leaves its field at 0, but a missing or bad load
 * average is an error.
 */
#include "procfs/meminfo.h"

#include <vector>

#include "procfs/text.h"

namespace vigil {

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  struct Key {
    std::string_view name;
    uint64_t Mem::*field;
  };
  static constexpr Key kWanted[] = {
      {"Buffers:", &Mem::Buffers},           {"Cached:", &Mem::Cached},
      {"MemTotal:", &Mem::MemTotal},         {"MemFree:", &Mem::MemFree},
      {"MemAvailable:", &Mem::MemAvailable}, {"SwapTotal:", &Mem::SwapTotal},
      {"SwapFree:", &Mem::SwapFree},
  };
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view rest;
    std::string_view key = FirstField(line, &rest);
    for (const Key& k : kWanted) {
      if (key != k.name) continue;
      std::string_view number = FirstField(rest, &rest);
      std::string_view unit = FirstField(rest, &rest);
      // Exactly a number and a unit must follow the key: "MemFree: 12 kB" is taken, while
      // "MemFree: 12" leaves the field untouched.
      if (number.empty() || unit.empty() || !TrimSpace(rest).empty()) break;
      uint64_t v = 0;
      m.*k.field = ParseUint64(number, v) ? v : 0;
      break;
    }
  }
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

bool MemInfo(const std::string& path, FileBuffer& buf, Mem& out, std::string& err) {
  if (!buf.Read(path, err)) return false;
  out = ParseMemInfo(buf.Text());
  return true;
}

bool MemInfo(const HostRoot& root, Mem& out, std::string& err) {
  FileBuffer buf;
  return MemInfo(root.proc + "/meminfo", buf, out, err);
}

bool ParseLoadAvg(std::string_view text, Loadavg& out, std::string& err) {
  std::vector<std::string_view> f;
  SplitFields(TrimSpace(text), f);
  // Further fields, such as the task counts and the last pid, are ignored.
  if (f.size() < 3) {
    err = "invalid loadavg: \"" + std::string(TrimSpace(text)) + "\"";
    return false;
  }
  double* slots[] = {&out.Avg1min, &out.Avg5min, &out.Avg15min};
  for (int i = 0; i < 3; ++i) {
    // On failure the averages converted before this one remain in `out`.
    if (!ParseFloat64(f[i], *slots[i], &err)) return false;
  }
  return true;
}

bool LoadAvg(const std::string& path, FileBuffer& buf, Loadavg& out, std::string& err) {
  if (!buf.Read(path, err)) return false;
  return ParseLoadAvg(buf.Text(), out, err);
}

}  // namespace vigil
