#include "collect/port_check.h"

#include "procfs/text.h"

namespace vigil {

namespace {

// awk's default field separators.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The port a column ends with (":" and decimal digits, no leading zero unless "0"); false
// when it ends otherwise or the number is no uint32.
bool TrailingPort(std::string_view column, uint32_t& port) {
  const size_t colon = column.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view digits = column.substr(colon + 1);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  port = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string_view LocalAddressColumn(std::string_view line) {
  // The last two columns, found from the end.
  size_t end = line.size();
  std::string_view columns[2];
  int found = 0;
  while (found < 2) {
    while (end > 0 && IsBlank(line[end - 1])) --end;
    if (end == 0) break;
    size_t begin = end;
    while (begin > 0 && !IsBlank(line[begin - 1])) --begin;
    columns[found++] = line.substr(begin, end - begin);
    end = begin;
  }
  if (found == 0) return {};
  if (found == 1) return line;  // awk's $(NF-1) is $0 on a line of one field
  return columns[1];
}

PortCounts::PortCounts(std::string_view listing) {
  LineReader lines(listing);
  std::string_view line;
  while (lines.Next(line)) {
    uint32_t port = 0;
    if (TrailingPort(LocalAddressColumn(line), port)) ++counts_[port];
  }
}

int64_t PortCounts::Of(uint32_t port) const {
  auto it = counts_.find(port);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace vigil
