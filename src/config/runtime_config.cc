/*
 * Replaces the configuration record by copying: a writer takes mu_, edits a private copy and
 * stores it in current_, so a reader keeps a consistent record. Change builds on the record in
 * force, Reload on the one given to Reset. The learned address is held apart from both, which lets
 * it outlive a reload.
 */
#include "config/runtime_config.h"

#include <re2/re2.h>

#include "config/config_fields.h"

namespace vigil {
namespace {

// `into` takes every reloadable key of `from`; the others stay.
template <ConfigSection S>
void TakeReloadable(const S& from, S& into) {
  // The reload mark is tested first: a marked section is copied whole, and only an unmarked one is
  // entered for its own keys.
  ForEachField<S>([&](const auto& row) {
    using T = typename std::decay_t<decltype(row)>::Value;
    if (row.reload == Reload::kYes) {
      into.*row.member = from.*row.member;
    } else if constexpr (ConfigSection<T>) {
      TakeReloadable(from.*row.member, into.*row.member);
    }
  });
}

// Makes the same choice as TakeReloadable, so the list names what a reload copies; the two must
// change together.
template <ConfigSection S>
void ListReloadable(const std::string& prefix, std::vector<std::string>& out) {
  ForEachField<S>([&](const auto& row) {
    using T = typename std::decay_t<decltype(row)>::Value;
    const std::string key = prefix + std::string(row.name);
    if (row.reload == Reload::kYes) {
      out.push_back(key);
    } else if constexpr (ConfigSection<T>) {
      ListReloadable<T>(key + ".", out);
    }
  });
}

}  // namespace

void RuntimeConfig::Reset(ConfigPtr started) {
  std::lock_guard lk(mu_);
  started_ = started;
  learned_ip_.clear();
  current_.store(std::move(started));
}

void RuntimeConfig::Change(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lk(mu_);
  ConfigPtr now = current_.load();
  if (!now) return;
  auto next = std::make_shared<GlobalConfig>(*now);
  change(*next);
  current_.store(std::move(next));
}

ConfigPtr RuntimeConfig::Settle(const std::function<bool(const GlobalConfig&)>& needed,
                                const std::function<void(GlobalConfig&)>& change) {
  ConfigPtr cfg = Current();
  if (!cfg || !needed(*cfg)) return cfg;
  Change([&](GlobalConfig& c) {
    if (needed(c)) change(c);
  });
  return Current();
}

void RuntimeConfig::SetLearnedIp(const std::string& ip) {
  {
    // The lock must end before Change, which takes the same non-recursive mutex. Storing
    // learned_ip_ first lets a Reload that comes in between use it.
    std::lock_guard lk(mu_);
    learned_ip_ = ip;
  }
  Change([&](GlobalConfig& c) { c.ip = ip; });
}

std::string RuntimeConfig::Reload(const GlobalConfig& loaded) {
  std::lock_guard lk(mu_);
  // Building on the start record, not the one in force, is what ends earlier overrides.
  auto next = std::make_shared<GlobalConfig>(started_ ? *started_ : loaded);
  TakeReloadable(loaded, *next);
  std::string note;
  if (!LooksLikeIpv4(next->ip) && !learned_ip_.empty()) {
    next->ip = learned_ip_;
    note = "the file gives no ip, keeping the learned address " + learned_ip_;
  }
  current_.store(std::move(next));
  return note;
}

bool LooksLikeIpv4(const std::string& ip) {
  static const RE2 ipv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(ip, ipv4);
}

std::vector<std::string> ReloadableKeys() {
  std::vector<std::string> keys;
  ListReloadable<GlobalConfig>("", keys);
  return keys;
}

RuntimeConfig& ProcessConfig() {
  static RuntimeConfig* config = new RuntimeConfig;
  return *config;
}

ConfigPtr Config() { return ProcessConfig().Current(); }

}  // namespace vigil
