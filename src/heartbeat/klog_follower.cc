#include "heartbeat/klog_follower.h"

#include <sys/stat.h>

#include "heartbeat/journal_follower.h"
#include "heartbeat/klog_line.h"
#include "heartbeat/klog_record.h"
#include "heartbeat/klog_scan.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

KlogLineHandler::KlogLineHandler(std::string file, std::string record, KlogConfCache& rules, KernelLogAlarm& alarm)
    : file_(std::move(file)), record_(std::move(record)), rules_(rules), alarm_(alarm) {}

void KlogLineHandler::Reposition() {
  INFO("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
  absl::StatusOr<std::string> record = ReadKlogRecord(record_);
  // An empty record is logged here but still goes on to the search below; only an unreadable one
  // returns early.
  if (!record.ok() || record->empty()) {
    ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
           record.ok() ? std::string("<nil>") : LoggedBody(std::string(record.status().message())));
  }
  if (!record.ok()) {
    ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: %v\n",
           LoggedBody(std::string(record.status().message())));
    skip_ = filescaneof(file_);
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file offset: %d\n", skip_);
    return;
  }
  if (int64_t n = filescanline(file_, *record); n > 0) {
    skip_ = n;
    INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [%s] in messages offset: %d\n",
          LoggedBody(*record), n);
    return;
  }
  const int64_t lines = filescaneof(file_);
  skip_ = lines == 1 ? 0 : lines;
  INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [%s] in messages offset: %d\n",
        LoggedBody(*record), skip_);
}

bool CountKernelLineMatch(std::string_view line, KlogConfCache& rules, KernelLogAlarm& alarm) {
  std::optional<klogInfo> info = analysisKlogString(line);
  if (!info) return false;
  // `rule` points into this list, so the shared_ptr has to be held until appendData has used the
  // name, even if another list is published meanwhile.
  auto list = rules.Load();
  if (const KlogConf* rule = list->errorKeywordMatch(info->message)) {
    DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", LoggedBody(line));
    alarm.appendData(rule->Name);
  }
  // True whether or not a rule matched, so OnLine moves the record past unmatched kernel lines as
  // well.
  return true;
}

void KlogLineHandler::OnLine(std::string_view line, int64_t lineno) {
  if (lineno == 1) Reposition();
  if (lineno <= skip_) return;
  if (!CountKernelLineMatch(line, rules_, alarm_)) return;
  // Written after counting, so a stop between the two has the line examined again rather than
  // passed over. A failed write is logged and following goes on.
  if (absl::Status st = writeDateToFile(record_, line); !st.ok()) {
    const std::string err = LoggedBody(std::string(st.message()));
    ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", err);
    ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", err);
  }
}

std::string ChooseKlogSource(const KlogFollowerOptions& options) {
  // Any other value, not just "auto" or an empty one, falls through to the automatic choice.
  if (options.source == "file" || options.source == "journal") return options.source;
  struct stat st {};
  if (::stat(options.path.c_str(), &st) == 0) return "file";
  const bool journal = !options.journal_dir.empty() ? JournalReadable(options.journal_dir)
                                                    : options.system_journal && JournalReadable("");
  if (journal) return "journal";
  WARNF("[sys][CollectKernelLog] neither %s nor a readable journal is there: waiting for %s", LoggedBody(options.path),
        LoggedBody(options.path));
  return "file";
}

void CollectKernelLog(const std::string& dir, const KlogFollowerOptions& options, KlogConfCache& rules,
                      KernelLogAlarm& alarm, Clock& clock, std::stop_token stop) {
  while (!rules.Inited()) {
    if (!clock.SleepFor(options.rules_poll, stop)) return;
  }
  INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string source = ChooseKlogSource(options);
  if (options.on_source) options.on_source(source);
  absl::Status st;
  if (source == "journal") {
    // ChooseKlogSource returns an explicit "journal" without checking system_journal, so the
    // setting is enforced here before a follower is made.
    if (options.journal_dir.empty() && !options.system_journal) {
      st = absl::UnavailableError("no system journal to read");
    } else {
      INFOF("[sys][CollectKernelLog] following the kernel's entries of %s",
            options.journal_dir.empty() ? std::string("the system journal")
                                        : "journal " + LoggedBody(options.journal_dir));
      JournalFollower follower({.directory = options.journal_dir, .cursor_path = dir + "/" + kKlogCursorName});
      st = follower.Run(stop, [&](std::string_view line) { CountKernelLineMatch(line, rules, alarm); });
    }
  } else {
    KlogLineHandler handler(options.path, dir + "/" + kKlogRecordName, rules, alarm);
    FileFollower follower(options.path, options.follow);
    st = follower.Run(stop, [&](std::string_view line, int64_t lineno) { handler.OnLine(line, lineno); });
  }
  if (!st.ok()) ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", LoggedBody(std::string(st.message())));
}

}  // namespace vigil
