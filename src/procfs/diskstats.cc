/*
 * Turns the disk statistics text into one record per accepted line. A reading takes its timestamp,
 * loads the file into the reader's buffer, splits each line into views and converts the columns.
 * The kernel release decides which column count is accepted, and its parsed form stays in the
 * reader until the release text changes. Records in the caller's vector are overwritten in place,
 * and the surplus is cut off at the end.
 */
#include "procfs/diskstats.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

std::string KernelVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

// The count must match exactly: 3.10 expects 14 columns, 4.18 expects 18, and 5.10 passes both
// range tests and expects 20.
bool KernelVersion::Compare(size_t size) const {
  bool ok;
  if (Major < 4 || (Major == 4 && Minor < 18)) {
    ok = size == 14;
  } else if ((Major == 4 && Minor >= 18) || (Major == 5 && Minor < 5)) {
    ok = size == 18;
  } else {
    ok = size == 20;
  }
  if (!ok) {
    ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d", String(), size);
  }
  return ok;
}

namespace {

// Splits the release at "."; false (with `split_failed`) when there are fewer than two parts.
bool ParseRelease(std::string_view v, KernelVersion& out, bool& split_failed, std::string& err) {
  split_failed = false;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    split_failed = true;
    err = fmt::format("InValid kernel version: {}", v);
    return false;
  }
  std::string_view major = v.substr(0, dot);
  std::string_view minor = v.substr(dot + 1);
  // Drops the patch level: "5.10.0-21-amd64" leaves "10". Without a second dot, find gives npos
  // and the whole remainder stays.
  minor = minor.substr(0, minor.find('.'));
  std::string perr;
  if (!ParseInt64(major, out.Major, &perr)) {
    err = fmt::format("parse major version: {} failed, err: {}", major, perr);
    return false;
  }
  if (!ParseInt64(minor, out.Minor, &perr)) {
    err = fmt::format("parse minor version: {} failed, err: {}", minor, perr);
    return false;
  }
  return true;
}

void LogSplitFailure(std::string_view release) {
  ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n", release);
}

}  // namespace

bool GeneKernelVersion(std::string_view v, KernelVersion& out, std::string& err) {
  bool split_failed = false;
  bool ok = ParseRelease(v, out, split_failed, err);
  if (split_failed) LogSplitFailure(v);
  return ok;
}

bool CheckKernelRelease(std::string_view release, size_t size) {
  KernelVersion kv;
  std::string err;
  if (!GeneKernelVersion(release, kv, err)) return false;
  return kv.Compare(size);
}

bool DiskStatsReader::ListDiskStats(std::string_view release, Clock& clock, std::vector<DiskStats>& out,
                                    std::string& err) {
  const SysTime ts = clock.Now();
  struct stat st;
  // Only a missing file gets this message; any other stat failure falls through to the read, which
  // reports its own error.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    err = path_ + " not exists";
    return false;
  }
  if (!buf_.Read(path_, err)) return false;
  // The flag is needed besides the comparison, because an empty release equals the initial
  // release_ and would otherwise not be parsed at all.
  if (!parsed_ || release != release_) {
    parsed_ = true;
    release_.assign(release);
    std::string ignored;
    version_ok_ = ParseRelease(release_, version_, split_failed_, ignored);
  }

  size_t n = 0;
  LineReader lines(buf_.Text());
  std::string_view line;
  while (lines.Next(line)) {
    SplitFields(line, fields_);
    // The size test has to come first, as it guards the index of the read count.
    if (fields_.size() < 4 || fields_[3] == "0") continue;
    // The release is checked for every line, as a check of the line's own width.
    if (!version_ok_) {
      if (split_failed_) LogSplitFailure(release_);
      continue;
    }
    if (!version_.Compare(fields_.size())) continue;

    if (n == out.size()) out.emplace_back();
    DiskStats& d = out[n];
    if (!ParseInt64(fields_[0], d.Major, &err) || !ParseInt64(fields_[1], d.Minor, &err)) {
      // Drops the half-filled record and leftovers of an earlier reading; the n complete records
      // before it stay in `out`.
      out.resize(n);
      return false;
    }
    d.Device.assign(fields_[2]);
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    // The eleven counters fill columns 3 to 13, which exist because Compare accepts no line below
    // 14 columns. Discard and flush columns are not stored.
    for (size_t i = 0; i < 11; ++i) {
      if (!ParseUint64(fields_[3 + i], *counters[i], &err)) {
        out.resize(n);
        return false;
      }
    }
    d.TS = ts;
    ++n;
  }
  out.resize(n);
  return true;
}

}  // namespace vigil
