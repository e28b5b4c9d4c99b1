#include "heartbeat/hbs_summary.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "log/log_text.h"
#include "metric/metric_json.h"
#include "metric/metric_value.h"

namespace vigil {
namespace {

// The most of any one text of an answer that is looked at: more is cut from the line anyway.
std::string_view Clip(std::string_view s) { return s.substr(0, std::min(s.size(), kLoggedBodyLimit)); }

// Once a summary is this long, the elements of its lists are left out; what still follows
// (list ends, the keys of the lists after it) fits in the rest of kLoggedBodyLimit.
constexpr size_t kListRoom = kLoggedBodyLimit - 128;

// Writes one summary object. Once the text has reached kListRoom, the elements of a list
// are left out (the list ends in "..."): with every text clipped as well, a summary costs
// a few KiB at most, whatever the answer holds.
class SummaryWriter {
 public:
  explicit SummaryWriter(std::string& out) : out_(out) {}

  void Open() {
    out_.push_back('{');
    first_ = true;
  }
  void Close() {
    out_.push_back('}');
    first_ = false;
  }
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJsonString(key, out_);
    out_.push_back(':');
  }
  void Text(std::string_view key, std::string_view v) {
    Key(key);
    AppendJsonString(Clip(v), out_);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  // The list of `n` elements under `key`, element(i) writing the i-th while there is room;
  // null when `n` is 0 and `null_when_empty`.
  void List(std::string_view key, int n, const std::function<void(int)>& element, bool null_when_empty = false) {
    Key(key);
    if (n == 0 && null_when_empty) {
      out_ += "null";
      return;
    }
    out_.push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i) out_.push_back(',');
      if (out_.size() >= kListRoom) {
        out_ += "...";
        break;
      }
      element(i);
    }
    out_.push_back(']');
    first_ = false;
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string MonitorItemsSummary(const vigil3::MonitorItemsResponse& r) {
  std::string out;
  SummaryWriter w(out);
  w.Open();
  w.Int("Items", r.monitoritems_size());
  w.Int("Processes", r.monitorprocesses_size());
  w.Int("Ports", r.monitorports_size());
  w.Text("SessionId", r.sessionid());
  w.List("FirstItems", r.monitoritems_size(), [&](int i) {
    const auto& item = r.monitoritems(i);
    w.Open();
    w.Int("Id", item.id());
    w.Int("Frequency", item.frequency());
    w.Text("ScriptName", item.scriptname());
    w.Text("ScriptMD5", item.scriptmd5());
    w.Text("MetricName", item.metricname());
    w.Int("ReportType", item.reporttype());
    w.Int("ScriptTimeout", item.scripttimeout());
    w.Text("DownloadDomainName", item.downloaddomainname());
    w.Close();
  });
  w.List("FirstProcesses", r.monitorprocesses_size(), [&](int i) {
    w.Open();
    w.Text("ProcessName", r.monitorprocesses(i).processname());
    w.Int("ProcessType", r.monitorprocesses(i).processtype());
    w.Close();
  });
  w.List("FirstPorts", r.monitorports_size(), [&](int i) { out += std::to_string(r.monitorports(i)); });
  w.Close();
  return LoggedBody(out);
}

std::string KernelLogConfSummary(const vigil3::KernelLogConfResponse& r) {
  std::string out;
  SummaryWriter w(out);
  w.Open();
  w.Int("Rules", r.klogconfs_size());
  w.Text("SessionId", r.sessionid());
  w.List(
      "Items", r.klogconfs_size(),
      [&](int i) {
        const auto& c = r.klogconfs(i);
        w.Open();
        w.Int("Id", c.id());
        w.Text("Name", c.name());
        w.Text("Content", c.content());
        w.Text("ShortName", c.shortname());
        w.Close();
      },
      /*null_when_empty=*/true);
  w.Close();
  return LoggedBody(out);
}

std::string HeartbeatAliveSummary(const vigil3::HeartbeatAliveResponse& r) {
  std::string out;
  SummaryWriter w(out);
  w.Open();
  w.Text("Ip", r.ip());
  w.Int("Count", r.count());
  w.Int("TimeStamp", r.timestamp());
  w.Close();
  return LoggedBody(out);
}

std::string ReportVersionSummary(const vigil3::ReportVersionResponse& r) {
  vigil3::ReportVersionResponse shown;
  shown.set_sessionid(std::string(Clip(r.sessionid())));
  return LoggedBody(ShortText(shown));
}

}  // namespace vigil
