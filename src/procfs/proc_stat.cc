/*
 * Parses the CPU and scheduler counters of the kernel's stat text, and searches and formats the
 * result. CurrentProcStat reads the file and passes its text to ParseProcStat. There a line
 * starting with "cpu" gets its slot from SeenNames and its numbers from ParseCpuFields, while
 * other lines are matched against four known names. The output is reused between readings: during
 * a parse only the first `n` entries of Cpus belong to the current one.
 */
#include "procfs/proc_stat.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

std::string CpuUsage::String() const {
  return fmt::format(
      "{{User:{}, Nice:{}, System:{}, Idle:{}, Iowait:{}, Irq:{}, SoftIrq:{}, Steal:{}, Guest:{}, Total:{}}}", User,
      Nice, System, Idle, Iowait, Irq, SoftIrq, Steal, Guest, Total);
}

std::string ProcStat::String() const {
  std::string cpus = "map[";
  for (size_t i = 0; i < Cpus.size(); ++i) {
    if (i) cpus.push_back(' ');
    cpus += Cpus[i].Name + ":" + Cpus[i].Usage.String();
  }
  cpus.push_back(']');
  return fmt::format("{{Cpus:{}, Ctxt:{}, Processes:{}, ProcsRunning:{}, ProcsBlocking:{}}}", cpus, Ctxt, Processes,
                     ProcsRunning, ProcsBlocked);
}

// The hint is an index where the name is expected; a wrong or out-of-range one only costs the
// linear search. The pointer refers into Cpus, so it is invalid once that vector reallocates.
const CpuUsage* ProcStat::Find(std::string_view name, size_t hint) const {
  if (hint < Cpus.size() && Cpus[hint].Name == name) return &Cpus[hint].Usage;
  for (const auto& c : Cpus) {
    if (c.Name == name) return &c.Usage;
  }
  return nullptr;
}

CpuUsage* ProcStat::Find(std::string_view name, size_t hint) {
  return const_cast<CpuUsage*>(static_cast<const ProcStat*>(this)->Find(name, hint));
}

namespace {

void ParseCpuFields(std::string_view rest, CpuUsage& u) {
  u = CpuUsage{};
  // Indexed by the column number counted from 1, so the first entry is a filler that is not
  // written.
  uint64_t* slots[] = {nullptr,   &u.User, &u.Nice,    &u.System, &u.Idle,
                       &u.Iowait, &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  size_t idx = 0;
  std::string_view field;
  while (!(field = FirstField(rest, &rest)).empty()) {
    ++idx;
    uint64_t v = 0;
    std::string err;
    if (!ParseUint64(field, v, &err)) {
      WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", err);
      // The column number has already advanced, so a bad field stays 0 and the later ones still
      // reach their own slots.
      continue;
    }
    // Column 9 is guest time, which the kernel already includes in user time; adding it would
    // count it twice.
    if (idx != 9) u.Total += v;
    if (idx <= 9) *slots[idx] = v;
  }
}

// The kernel lists "cpu" and then cpu0, cpu1, ... once each; a repeated name replaces the
// earlier line. Numbered names are checked through a bitmap, anything else by search.
class SeenNames {
 public:
  // Resets every entry but keeps the vector's size. The storage is shared by the whole thread, so
  // two live objects on one thread would overwrite each other's marks.
  SeenNames() : seen_(Storage()) { seen_.assign(seen_.size(), SIZE_MAX); }

  // Index of an earlier line of that name among the first `n` lines, or n.
  size_t Lookup(const ProcStat& ps, size_t n, std::string_view name) {
    uint64_t k = 0;
    // The name must have at least three characters, which the caller checks; substr throws on a
    // shorter one.
    std::string_view digits = name.substr(3);
    if (name == "cpu") {
      if (all_ != SIZE_MAX) return all_;
      all_ = n;
      return n;
    }
    // A leading zero is accepted only in "0" itself, where k keeps its initial 0. So "cpu01" is
    // not mistaken for cpu1 and goes to the search by name.
    bool numbered = !digits.empty() && digits[0] != '0' ? ParseUint64(digits, k) : digits == "0";
    // The bound keeps a huge number in a name from growing the vector beyond 65536 entries.
    if (numbered && k < 65536) {
      if (k >= seen_.size()) seen_.resize(k + 1, SIZE_MAX);
      if (seen_[k] != SIZE_MAX) return seen_[k];
      seen_[k] = n;
      return n;
    }
    // Entries from n on may still hold names of the previous reading, so they must not be
    // searched.
    for (size_t i = 0; i < n; ++i) {
      if (ps.Cpus[i].Name == name) return i;
    }
    return n;
  }

 private:
  // Reused between readings of the same task.
  static std::vector<size_t>& Storage() {
    thread_local std::vector<size_t> v;
    return v;
  }
  size_t all_ = SIZE_MAX;
  std::vector<size_t>& seen_;
};

}  // namespace

void ParseProcStat(std::string_view text, ProcStat& out) {
  out.Ctxt = out.Processes = out.ProcsRunning = out.ProcsBlocked = 0;
  size_t n = 0;
  SeenNames seen;
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view rest;
    std::string_view name = FirstField(line, &rest);
    // Fewer than two fields.
    if (name.empty() || TrimSpace(rest).empty()) continue;
    if (name.size() > 2 && name.substr(0, 3) == "cpu") {
      size_t at = seen.Lookup(out, n, name);
      // A result of n means a new name. Lookup may already have recorded n as its slot, so the
      // entry has to be filled right here.
      if (at == n) {
        if (n == out.Cpus.size()) out.Cpus.emplace_back();
        out.Cpus[n].Name.assign(name);
        ++n;
      }
      ParseCpuFields(rest, out.Cpus[at].Usage);
      continue;
    }
    uint64_t* target = nullptr;
    if (name == "ctxt")
      target = &out.Ctxt;
    else if (name == "processes")
      target = &out.Processes;
    else if (name == "procs_running")
      target = &out.ProcsRunning;
    else if (name == "procs_blocked")
      target = &out.ProcsBlocked;
    if (target && !ParseUint64(FirstField(rest), *target)) *target = 0;
  }
  out.Cpus.resize(n);
}

bool CurrentProcStat(const std::string& path, FileBuffer& buf, ProcStat& out, std::string& err) {
  if (!buf.Read(path, err)) {
    ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", err);
    return false;
  }
  ParseProcStat(buf.Text(), out);
  return true;
}

}  // namespace vigil
