#pragma once
// Whether a socket uses a port: one listing of every socket ("ss -tlnua") per pass,
// counted in the process for all watched ports at once. A line counts for a port when
// its local address, the next-to-last whitespace-separated column, ends in ":" and the
// port in decimal: what `awk '$(NF-1)~/:PORT$/' | wc -l` counts, so a line of a single
// column is matched as a whole (awk's $0), and a line without columns counts nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vigil {

// The listing command, run without a shell; its standard error is not used.
inline const std::vector<std::string>& PortListingArgv() {
  static const std::vector<std::string> argv{"ss", "-tlnua"};
  return argv;
}
// The command as it appears in log lines.
inline constexpr std::string_view kPortListingCommand = "ss -tlnua";

// The local-address column of one line (without its line feed): the next-to-last
// column, the whole line when it has one column, empty when it has none.
std::string_view LocalAddressColumn(std::string_view line);

// Lines per port number, from one scan of `listing`: a line whose local-address column
// ends in ":" and a decimal number without leading zeros (or "0") counts for that
// number. Ports with no line are absent.
class PortCounts {
 public:
  explicit PortCounts(std::string_view listing);
  int64_t Of(uint32_t port) const;

 private:
  std::unordered_map<uint32_t, int64_t> counts_;
};

}  // namespace vigil
