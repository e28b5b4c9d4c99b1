/*
 * Answers lookups from two maps held in memory: a short name leads to a list of node paths, and a
 * path leads to the record with its ip and port. SetNameBatch fills both under the exclusive lock,
 * while the lookups and Dump share the lock and return copies, so nothing handed out points into
 * the maps once it is released.
 */
#include "discovery/name_container.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "log/logger.h"
#include "util/random.h"

namespace vigil {

absl::StatusOr<NameInstance> NameContainer::GetName(const std::string& short_name) const {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  const auto& list = it->second;
  if (list.empty()) return absl::NotFoundError("shortname length to zk node empty");
  // The list has at least one element here, so the bound given to RandInt is never 0.
  const std::string& full = list[static_cast<size_t>(RandInt(static_cast<int64_t>(list.size())))];
  if (full.empty()) {
    ERRORF("[name_container]no full name for short name %s", short_name);
    return absl::NotFoundError("no full name");
  }
  auto rec = MapNNC.find(full);
  if (rec == MapNNC.end()) {
    ERRORF("[name_container]no name node content for full name %s", full);
    return absl::NotFoundError("no name node");
  }
  return NameInstance{rec->second.ip(), rec->second.port()};
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& short_name) const {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& full : it->second) {
    auto rec = MapNNC.find(full);
    // A path without a record yields a default record rather than being dropped, so entry k of the
    // result still belongs to path k of the list.
    out.push_back(rec == MapNNC.end() ? NameNodeContent() : rec->second);
  }
  return out;
}

std::optional<NameInstance> NameContainer::GetInstance(const std::string& short_name) const {
  auto r = GetName(short_name);
  if (!r.ok()) {
    ERROR(std::string(r.status().message()));
    return std::nullopt;
  }
  return *std::move(r);
}

void NameContainer::SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& records) {
  std::unique_lock lk(mu_);
  auto& list = MapNameValues[short_name];
  // Cleared before the inputs are checked: with nothing to store, the short name stays known with
  // an empty list, which the lookups report as not found. Given 3 names and 2 records, the loop
  // below stores 2 pairs and ignores the third name.
  list.clear();
  if (full_names.empty() || records.empty()) return;
  // Lists of different lengths pair up as far as both go.
  size_t n = std::min(full_names.size(), records.size());
  for (size_t k = 0; k < n; ++k) {
    MapNNC[full_names[k]] = records[k];
    list.push_back(full_names[k]);
  }
}

std::string NameContainer::Dump() const {
  std::shared_lock lk(mu_);
  std::string out = "{MapNameValues:map[";
  bool first = true;
  for (const auto& [short_name, list] : MapNameValues) {
    if (!first) out.push_back(' ');
    first = false;
    out += fmt::format("{}:[{}]", short_name, fmt::join(list, " "));
  }
  out += "] MapNNC:map[";
  first = true;
  for (const auto& [full, rec] : MapNNC) {
    if (!first) out.push_back(' ');
    first = false;
    // Doubled braces are fmt's escape for a single literal brace.
    out += fmt::format("{}:{{ip:{} port:{}}}", full, rec.ip(), rec.port());
  }
  out += "]}";
  return out;
}

}  // namespace vigil
