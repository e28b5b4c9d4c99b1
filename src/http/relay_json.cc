/*
 * Checks the JSON bodies posted by guests and shapes protobuf answers into JSON. The two parsers
 * describe their fields as a table and leave syntax, shape and type checks to ParseRecord, which
 * reports a bad body as a status; ParseAliveBeatJson then picks its one value from the checked
 * document. The builders use ordered_json, so members come out in the order they are added.
 */
#include "http/relay_json.h"

#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>

#include <string>
#include <vector>

namespace vigil {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

enum class FieldType { kText, kInteger };

struct Field {
  const char* name;
  FieldType type;
};

// Integers must fit int64_t, since get<int64_t>() in ParseAliveBeatJson would wrap a larger
// unsigned value: 9223372036854775807 passes, one more is refused. A value written as 1.0 is a
// float to the parser and is refused as well.
bool HasType(const json& v, FieldType type) {
  if (v.is_null()) return true;  // a null leaves the field as it is
  if (type == FieldType::kText) return v.is_string();
  return v.is_number_integer() &&
         (v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : true);
}

// Parses `body` as an object of `fields`; the value of each known key, the exact name
// taking precedence over a name that differs in letter case, is checked for its type.
// Returns the parsed document (null for a body of "null").
absl::StatusOr<json> ParseRecord(std::string_view body, const std::vector<Field>& fields) {
  // The false turns parse exceptions off: bad syntax gives a discarded value, which is tested
  // next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("body is not JSON");
  if (doc.is_null()) return doc;
  if (!doc.is_object())
    return absl::InvalidArgumentError(absl::StrCat("cannot take a JSON ", doc.type_name(), " as a record"));
  for (const auto& [key, value] : doc.items()) {
    for (const Field& f : fields) {
      // The search does not stop at the first spelling of a name, so {"Count": 1, "count": "x"} is
      // refused although the exact key holds a number.
      if (!absl::EqualsIgnoreCase(key, f.name)) continue;
      if (!HasType(value, f.type)) {
        return absl::InvalidArgumentError(absl::StrCat("field ", f.name, " cannot take a JSON ", value.type_name()));
      }
    }
  }
  return doc;
}

}  // namespace

absl::StatusOr<int64_t> ParseAliveBeatJson(std::string_view body) {
  absl::StatusOr<json> doc = ParseRecord(body, {{"Ip", FieldType::kText},
                                                {"SessionId", FieldType::kText},
                                                {"TimeStamp", FieldType::kInteger},
                                                {"Count", FieldType::kInteger}});
  if (!doc.ok()) return doc.status();
  if (doc->is_null()) return 0;
  int64_t count = 0;
  bool exact = false;
  // Keys come in byte order, capitals first. {"Count": 3, "count": 7} gives 3, because exact is
  // set before "count" is seen; {"COUNT": 5, "count": 7} gives 7, the later one. A null is passed
  // over and does not set exact.
  for (const auto& [key, value] : doc->items()) {
    if (!absl::EqualsIgnoreCase(key, "Count") || value.is_null()) continue;
    if (key == "Count") {
      count = value.get<int64_t>();
      exact = true;
    } else if (!exact) {
      count = value.get<int64_t>();
    }
  }
  return count;
}

absl::Status CheckAgentHeartbeatJson(std::string_view body) {
  return ParseRecord(body,
                     {{"Ip", FieldType::kText}, {"SessionId", FieldType::kText}, {"AgentVersion", FieldType::kText}})
      .status();
}

ordered_json MonitorPortsJson(const vigil3::MonitorItemsResponse& r) {
  if (r.monitorports_size() == 0) return nullptr;
  ordered_json ports = ordered_json::array();
  for (uint32_t p : r.monitorports()) ports.push_back(p);
  return ports;
}

ordered_json MonitorProcessesJson(const vigil3::MonitorItemsResponse& r) {
  if (r.monitorprocesses_size() == 0) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& p : r.monitorprocesses()) {
    // An entry with both fields at their defaults still adds an empty object, so the array keeps
    // the length of the answer.
    ordered_json item = ordered_json::object();
    if (!p.processname().empty()) item["ProcessName"] = p.processname();
    if (p.processtype() != 0) item["ProcessType"] = p.processtype();
    list.push_back(std::move(item));
  }
  return list;
}

ordered_json KernelLogConfJson(const vigil3::KernelLogConfResponse& r) {
  ordered_json set = ordered_json::object();
  // Unlike the port and process lists, an empty rule list leaves its key out; without a session id
  // either, the result is {}.
  if (r.klogconfs_size() > 0) {
    ordered_json rules = ordered_json::array();
    for (const auto& c : r.klogconfs()) {
      ordered_json rule = ordered_json::object();
      if (c.id() != 0) rule["Id"] = c.id();
      if (!c.name().empty()) rule["Name"] = c.name();
      if (!c.content().empty()) rule["Content"] = c.content();
      if (c.modifytime() != 0) rule["ModifyTime"] = c.modifytime();
      if (!c.shortname().empty()) rule["ShortName"] = c.shortname();
      rules.push_back(std::move(rule));
    }
    set["KlogConfs"] = std::move(rules);
  }
  if (!r.sessionid().empty()) set["SessionId"] = r.sessionid();
  return set;
}

}  // namespace vigil
