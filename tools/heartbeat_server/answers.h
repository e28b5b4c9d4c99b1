#pragma once
// The heartbeat server's answers, read from a JSON file and read again whenever the file
// changes (it is looked at before every answer):
//
//   {
//     "KlogConfs": [{"Id": 1, "Name": "EXT4-fs error", "Content": "...", "ShortName": "ext4",
//                    "ModifyTime": 0}],
//     "MonitorItems": [{"Id": 7, "Frequency": 60, "ScriptName": "a.sh,b.py",
//                       "ScriptMD5": "<md5>,<md5>", "MetricName": "...", "ReportType": 0,
//                       "ModifyTime": 0, "ScriptTimeout": 10,
//                       "DownloadDomainName": "http://127.0.0.1:8000/"}],
//     "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
//     "MonitorPorts": [22, 1988],
//     "FailMethods": ["ReportVersion"],   // answered UNAVAILABLE ("*": every method)
//     "DelayMs": 0                        // every answer waits this long
//   }
//
// Every member may be left out. A file that cannot be read or parsed keeps the answers
// read before (an error line on standard error says why).
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

#include "vigil3.pb.h"

namespace heartbeat_server {

struct Answers {
  vigil3::KernelLogConfResponse klog;
  vigil3::MonitorItemsResponse items;
  std::set<std::string> fail;
  int delay_ms = 0;
};

class AnswersFile {
 public:
  // Without a path every answer is empty.
  explicit AnswersFile(std::string path);
  // The answers as the file holds them now.
  std::shared_ptr<const Answers> Current();

 private:
  const std::string path_;
  std::mutex mu_;
  struct stat seen_ {};
  bool loaded_ = false;
  std::shared_ptr<const Answers> current_ = std::make_shared<Answers>();
};

// Parses an answers document; false with `err` set when it is not one.
bool ParseAnswers(const std::string& text, Answers& out, std::string& err);

}  // namespace heartbeat_server
