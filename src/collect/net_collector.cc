/*
 * Turns cumulative interface counters into per-second rates and shares of the link speed.
 * UpdateIfStats shifts each new reading into its interface's pair, and NetMetrics subtracts the
 * older reading from the newer, so an interface needs two updates before it yields samples. One
 * mutex covers the reader and its scratch vector during file access, and a second, shared one
 * covers the map. Users of the map therefore wait only for the short shift, not for the file.
 */
#include "collect/net_collector.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"

namespace vigil {

// The cast cuts toward zero: 14.9 s counts as 14, and 0.9 s as 0, which NetMetrics rejects.
int64_t NetTS(const NetIf& n, const NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.TS - p.TS).count();
}

NetCollector::NetCollector(const HostRoot& root, Clock& clock, HostGauges& gauges, const RuntimeConfig& config)
    : clock_(clock), gauges_(gauges), reader_(root), config_(config) {}

bool NetCollector::UpdateIfStats() {
  // Held to the end because the shift loop still works on fresh_. It is taken before isLock_, and
  // that order must be kept.
  std::lock_guard sample(sample_mu_);
  static const std::vector<std::string> kNoPrefix;
  // Must stay in scope as long as prefixes, which may refer into this configuration.
  auto cfg = config_.Current();
  const auto& prefixes = cfg ? cfg->collector.ifaceprefix : kNoPrefix;
  std::string err;
  if (!reader_.NetIfs(prefixes, clock_, fresh_, err)) {
    ERROR("[funcs][UpdateIfStats] collect iface stats failed:", err);
    return false;
  }
  std::unique_lock lk(isLock_);
  for (NetIf& r : fresh_) {
    auto it = ifaceStatsMap_.find(r.Iface);
    if (it == ifaceStatsMap_.end()) it = ifaceStatsMap_.emplace(r.Iface, NetIfPair{}).first;
    NetIfPair& pair = it->second;
    // The dropped reading's storage takes the new one.
    std::swap(pair[1], pair[0]);
    // After the swap, slot 0 holds the oldest reading or nothing. With readings A and B stored, a
    // new C takes the pair from [B, A] to [A, B] and then to [C, B], and A's storage goes back to
    // fresh_. The first two updates find slot 0 empty and copy instead.
    if (pair[0]) {
      std::swap(*pair[0], r);
    } else {
      pair[0] = r;
    }
  }
  return true;
}

// Returns a snapshot. It is built from iterators because the member map has a different comparator
// type from the returned one.
std::map<std::string, NetIfPair> NetCollector::GetIfStats() const {
  std::shared_lock lk(isLock_);
  return {ifaceStatsMap_.begin(), ifaceStatsMap_.end()};
}

CollectResult NetCollector::NetMetrics() {
  MetricList out;
  std::vector<std::string> tags(1);
  // Held for the whole loop, since n and p refer into the map.
  std::shared_lock lk(isLock_);
  for (const auto& [name, pair] : ifaceStatsMap_) {
    // Testing slot 1 is enough: an update always fills slot 0 of a pair it shifts.
    if (!pair[1]) continue;
    const NetIf& n = *pair[0];
    const NetIf& p = *pair[1];
    // These are totals, not differences, so an interface that carried traffic earlier but is idle
    // now still reports zero rates.
    if (n.InPackages == 0 && n.OutPackages == 0) continue;

    const int64_t dInBytes = NetInBytes(n, p);
    const int64_t dOutBytes = NetOutBytes(n, p);
    const int64_t dInPackets = NetInPackages(n, p);
    const int64_t dOutPackets = NetOutPackages(n, p);
    const int64_t dInErrors = NetInErrors(n, p);
    const int64_t dOutErrors = NetOutErrors(n, p);
    const int64_t dInDropped = NetInDropped(n, p);
    const int64_t dOutDropped = NetOutDropped(n, p);
    // Counters go backwards when an interface is reset or recreated; the difference
    // would be a negative rate, so skip the interface until it has two comparable
    // readings again.
    if (dInBytes < 0 || dOutBytes < 0 || dInPackets < 0 || dOutPackets < 0 || dInErrors < 0 || dOutErrors < 0 ||
        dInDropped < 0 || dOutDropped < 0) {
      WARNF("[funcs][NetMetrics] counters of %s went backwards, skipped\n", name);
      continue;
    }
    const int64_t secs = NetTS(n, p);
    // Two readings less than a second apart give no rate.
    if (secs <= 0) continue;
    const double duration = static_cast<double>(secs);

    const double inRate = static_cast<double>(dInBytes) / duration;
    const double outRate = static_cast<double>(dOutBytes) / duration;
    double inPercent = 0, outPercent = 0;
    // A speed of 0 leaves both percentages at 0. Otherwise the byte rate is cut to a whole number
    // and turned into bits: 12500000 bytes per second on a link of 1000000000 bits per second
    // gives 10.
    if (n.SpeedBits != 0) {
      inPercent = static_cast<double>(static_cast<int64_t>(inRate) * 8) * 100 / static_cast<double>(n.SpeedBits);
      outPercent = static_cast<double>(static_cast<int64_t>(outRate) * 8) * 100 / static_cast<double>(n.SpeedBits);
    }
    // Integer division drops the fraction: 10 drops against 400 packets give 2, and 3 against 400
    // give 0. Without packets the result is 0 whatever the drops.
    const double inDroppedPercent = dInPackets == 0 ? 0 : static_cast<double>(100 * dInDropped / dInPackets);
    const double outDroppedPercent = dOutPackets == 0 ? 0 : static_cast<double>(100 * dOutDropped / dOutPackets);

    tags[0].assign("iface=").append(name);
    out.push_back(NewMetricValue("sys.host.net.in.bytes", "gauge", tags, inRate));
    out.push_back(NewMetricValue("sys.host.net.out.bytes", "gauge", tags, outRate));
    out.push_back(NewMetricValue("sys.host.net.in.packets", "gauge", tags, static_cast<double>(dInPackets) / duration));
    out.push_back(
        NewMetricValue("sys.host.net.out.packets", "gauge", tags, static_cast<double>(dOutPackets) / duration));
    out.push_back(NewMetricValue("sys.host.net.in.errors", "gauge", tags, static_cast<double>(dInErrors) / duration));
    out.push_back(NewMetricValue("sys.host.net.out.errors", "gauge", tags, static_cast<double>(dOutErrors) / duration));
    // Drops are sent as the count between the two readings, while the errors above are per second.
    out.push_back(NewMetricValue("sys.host.net.in.dropped", "gauge", tags, static_cast<double>(dInDropped)));
    out.push_back(NewMetricValue("sys.host.net.out.dropped", "gauge", tags, static_cast<double>(dOutDropped)));
    // The text may stand anywhere in the name. Only the samples are left out; the percentage
    // gauges below are set either way.
    if (name.find("vent") == std::string::npos) {
      out.push_back(NewMetricValue("sys.host.net.in.percent", "gauge", tags, inPercent));
      out.push_back(NewMetricValue("sys.host.net.out.percent", "gauge", tags, outPercent));
    }
    out.push_back(NewMetricValue("sys.host.net.in.dropped.percent", "gauge", tags, inDroppedPercent));
    out.push_back(NewMetricValue("sys.host.net.out.dropped.percent", "gauge", tags, outDroppedPercent));

    // An interface skipped above keeps the gauge values of its last complete round.
    gauges_.net_in_bytes.With(name).Set(inRate);
    gauges_.net_out_bytes.With(name).Set(outRate);
    gauges_.net_in_percent.With(name).Set(inPercent);
    gauges_.net_out_percent.With(name).Set(outPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

CollectorTable NetCollector::Collectors() {
  return {
      {"NetMetrics", [this] { return NetMetrics(); }},
  };
}

}  // namespace vigil
