/*
 * Builds the logged JSON of two request messages by hand. A scoped ObjectWriter appends to the
 * caller's string, writing the opening brace when it is made and the closing one when it is
 * destroyed, and Key puts the commas between members.
 */
#include "heartbeat/hbs_json.h"

#include <cstdint>
#include <string_view>

#include "metric/metric_json.h"

namespace vigil {
namespace {

// Writes the members of one object; `omit_zero` leaves out empty texts and zero numbers.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, bool omit_zero) : out_(out), omit_zero_(omit_zero) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void Text(std::string_view key, std::string_view v) {
    // The test comes before Key so that a skipped member leaves no comma: Ip "a" with Count 0
    // gives {"Ip":"a"}.
    if (omit_zero_ && v.empty()) return;
    Key(key);
    AppendJsonString(v, out_);
  }
  void Int(std::string_view key, int64_t v) {
    if (omit_zero_ && v == 0) return;
    Key(key);
    out_ += std::to_string(v);
  }
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJsonString(key, out_);
    out_.push_back(':');
  }

 private:
  std::string& out_;
  const bool omit_zero_;
  bool first_ = true;
};

}  // namespace

std::string HeartbeatAliveRequestJson(const vigil3::HeartbeatAliveRequest& r) {
  std::string out;
  {
    // The inner scope destroys the writer, and so writes the closing brace, before `out` is
    // returned.
    ObjectWriter w(out, true);
    w.Text("Ip", r.ip());
    w.Text("SessionId", r.sessionid());
    w.Int("TimeStamp", r.timestamp());
    w.Int("Count", r.count());
  }
  return out;
}

std::string KernelLogConfRequestJson(const vigil3::KernelLogConfRequest& r) {
  std::string out;
  {
    ObjectWriter w(out, true);
    w.Text("Ip", r.ip());
    w.Text("SessionId", r.sessionid());
    w.Int("TimeStamp", r.timestamp());
  }
  return out;
}

}  // namespace vigil
