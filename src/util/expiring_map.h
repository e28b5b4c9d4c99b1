#pragma once
// A map whose entries expire a fixed time after they were last set. Expired entries read
// as absent at once and are removed from memory by a purge that runs at most once per
// purge period, on the next access after it is due.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "util/clock.h"

namespace vigil {

template <class K, class V>
class ExpiringMap {
 public:
  ExpiringMap(Duration ttl, Duration purge_every, Clock& clock = SystemClock())
      : ttl_(ttl), purge_every_(purge_every), clock_(clock), last_purge_(clock.Now()) {}

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SysTime now = clock_.Now();
    PurgeIfDue(now);
    entries_[key] = Entry{std::move(value), now + ttl_};
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    SysTime now = clock_.Now();
    PurgeIfDue(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // Entries held in memory, expired ones not yet purged included.
  size_t Held() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    SysTime expires;
  };

  void PurgeIfDue(SysTime now) {
    if (now - last_purge_ < purge_every_) return;
    last_purge_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  }

  const Duration ttl_, purge_every_;
  Clock& clock_;
  mutable std::mutex mu_;
  SysTime last_purge_;
  std::map<K, Entry> entries_;
};

}  // namespace vigil
