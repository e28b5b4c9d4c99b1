#include "heartbeat/klog_follower.h"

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

void KlogLineHandler::OnLine(std::string_view line, int64_t lineno) {
  if (lineno == 1) Reposition();
  if (lineno <= skip_) return;
  std::optional<klogInfo> info = analysisKlogString(line);
  if (!info) return;
  auto rules = rules_.Load();
  if (const KlogConf* rule = rules->errorKeywordMatch(info->message)) {
    DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", LoggedBody(line));
    alarm_.appendData(rule->Name);
  }
  if (absl::Status st = writeDateToFile(record_, line); !st.ok()) {
    const std::string err = LoggedBody(std::string(st.message()));
    ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", err);
    ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", err);
  }
}

void CollectKernelLog(const std::string& dir, const KlogFollowerOptions& options, KlogConfCache& rules,
                      KernelLogAlarm& alarm, Clock& clock, std::stop_token stop) {
  while (!rules.Inited()) {
    if (!clock.SleepFor(options.rules_poll, stop)) return;
  }
  INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  KlogLineHandler handler(options.path, dir + "/" + kKlogRecordName, rules, alarm);
  FileFollower follower(options.path, options.follow);
  absl::Status st = follower.Run(stop, [&](std::string_view line, int64_t lineno) { handler.OnLine(line, lineno); });
  if (!st.ok()) ERRORF("[sys][CollectKernelLog] Tail file, error: %v\n", LoggedBody(std::string(st.message())));
}

}  // namespace vigil
