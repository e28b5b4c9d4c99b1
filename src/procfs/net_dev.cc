/*
 * Combines the interface counter table with the link speed, which sits in a separate file per
 * interface. NetIfs reads the table once, filters its lines, and calls SpeedBits only for those
 * that pass, so a skipped interface costs no extra file access. The speed needs its own buffer
 * because the table's text is still being walked while speeds are read. Records in the caller's
 * vector are reused from one reading to the next.
 */
#include "procfs/net_dev.h"

#include "procfs/text.h"

namespace vigil {
namespace {
// Totals of counters near the top of the range wrap instead of overflowing.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
}  // namespace

NetDevReader::NetDevReader(const HostRoot& root)
    : dev_path_(root.proc + "/net/dev"), class_net_(root.sys + "/class/net/") {}

int64_t NetDevReader::SpeedBits(std::string_view iface) {
  speed_path_.assign(class_net_).append(iface).append("/speed");
  std::string err;
  // Virtual interfaces have no speed file, or one that fails to read or says -1.
  if (!speed_buf_.Read(speed_path_, err)) return 0;
  int64_t mbits = 0;
  if (!ParseInt64(TrimSpace(speed_buf_.Text()), mbits) || mbits <= 0) return 0;
  // Megabits become bits: 1000 gives 1000000000.
  return mbits * 1000000;
}

bool NetDevReader::NetIfs(const std::vector<std::string>& onlyPrefix, Clock& clock, std::vector<NetIf>& out,
                          std::string& err) {
  size_t n = 0;
  if (!buf_.Read(dev_path_, err)) {
    // Empties the list so that records of an earlier reading cannot pass for new ones.
    out.clear();
    return false;
  }
  LineReader lines(buf_.Text());
  std::string_view line;
  while (lines.Next(line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (!onlyPrefix.empty()) {
      bool keep = false;
      for (const auto& p : onlyPrefix) {
        if (name.starts_with(p)) {
          keep = true;
          break;
        }
      }
      if (!keep) continue;
    }
    // Splitting behind the colon also copes with a counter printed right against it, as in
    // "eth0:123".
    SplitFields(line.substr(colon + 1), fields_);
    if (fields_.size() != 16) continue;
    // Columns 1 and 9 are the packets received and sent.
    if (fields_[1] == "0" && fields_[9] == "0") continue;

    if (n == out.size()) out.emplace_back();
    NetIf& r = out[n++];
    r.Iface.assign(name);
    int64_t* counters[16] = {&r.InBytes,     &r.InPackages,    &r.InErrors,       &r.InDropped,
                             &r.InFifoErrs,  &r.InFrameErrs,   &r.InCompressed,   &r.InMulticast,
                             &r.OutBytes,    &r.OutPackages,   &r.OutErrors,      &r.OutDropped,
                             &r.OutFifoErrs, &r.OutCollisions, &r.OutCarrierErrs, &r.OutCompressed};
    for (size_t i = 0; i < 16; ++i) {
      if (!ParseInt64(fields_[i], *counters[i])) *counters[i] = 0;
    }
    r.TotalBytes = WrapAdd(r.InBytes, r.OutBytes);
    r.TotalPackages = WrapAdd(r.InPackages, r.OutPackages);
    r.TotalErrors = WrapAdd(r.InErrors, r.OutErrors);
    r.TotalDropped = WrapAdd(r.InDropped, r.OutDropped);
    r.SpeedBits = SpeedBits(name);
    r.TS = clock.Now();
  }
  out.resize(n);
  return true;
}

}  // namespace vigil
