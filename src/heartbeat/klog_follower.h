#pragma once
// The kernel-log follower: waits for the first rules, chooses where kernel messages come
// from (a syslog file followed by name, or the systemd journal), and for every kernel line
// after the recorded position counts the first matching rule and records the position.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "heartbeat/file_follower.h"
#include "heartbeat/klog_collector.h"
#include "heartbeat/klog_conf_cache.h"
#include "util/clock.h"

namespace vigil {

// The file followed by default.
inline constexpr char kDefaultKlogPath[] = "/var/log/messages";

// What the follower does with each delivered line; owns the skip count.
class KlogLineHandler {
 public:
  // `file` is the followed file (for the scans at line 1), `record` the position record.
  KlogLineHandler(std::string file, std::string record, KlogConfCache& rules, KernelLogAlarm& alarm);

  // One line without its line end; `lineno` counts from 1 since the last (re)opening.
  // At line 1 the skip count is recomputed from the record: the lines up to the recorded
  // one (found by filescanline), or every line the file has now when the record is
  // unreadable or not found (except a file of exactly one line). Lines not past the skip
  // count are dropped; the others that are kernel lines are matched and recorded.
  void OnLine(std::string_view line, int64_t lineno);

  int64_t skip() const { return skip_; }

 private:
  void Reposition();

  const std::string file_;
  const std::string record_;
  KlogConfCache& rules_;
  KernelLogAlarm& alarm_;
  int64_t skip_ = 0;
};

// Counts the first rule that matches `line` when it is a kernel line; false when it is not.
bool CountKernelLineMatch(std::string_view line, KlogConfCache& rules, KernelLogAlarm& alarm);

struct KlogFollowerOptions {
  // The followed file (the configured klog.path, or the default, below the root).
  std::string path = kDefaultKlogPath;
  // klog.source: "file", "journal", or "auto" (also when empty).
  std::string source;
  // A directory of journal files; empty: the system journal.
  std::string journal_dir;
  // False: there is no system journal to read (tests never read the machine's).
  bool system_journal = true;
  FollowerOptions follow;
  // How often to look whether the first rules have come.
  Duration rules_poll = std::chrono::seconds(3);
  // Told the source chosen, "file" or "journal", before following starts.
  std::function<void(const std::string& source)> on_source;
};

// The source in force for `options`: "file" for klog.source "file"; "journal" for
// "journal"; for "auto", "file" when the file exists, else "journal" when a journal is
// readable, else "file" (waited for, with one log line saying so).
std::string ChooseKlogSource(const KlogFollowerOptions& options);

// CollectKernelLog: the follower task. `dir` is the directory of "kernel.record" and
// "kernel.cursor". Waits (3-second polls) until KlogConfInited, chooses the source, then
// follows until `stop`; ends early only when following cannot start.
void CollectKernelLog(const std::string& dir, const KlogFollowerOptions& options, KlogConfCache& rules,
                      KernelLogAlarm& alarm, Clock& clock, std::stop_token stop);

}  // namespace vigil
