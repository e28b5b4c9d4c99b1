/*
 * Turns the two-sample histories of disk and CPU counters into JSON. The public functions build
 * the outer shape and leave each sample to a helper, which gives null for a reading not yet taken.
 * Key order in the output is the order of insertion, since the JSON type is the ordered one.
 */
#include "http/cache_json.h"

#include "util/time_text.h"

namespace vigil {

using J = nlohmann::ordered_json;

namespace {

J Disk(const std::optional<DiskStats>& d) {
  // Null keeps the sample's place, so a device read once gives [sample, null] and the newest stays
  // at index 0.
  if (!d) return nullptr;
  return J{{"Major", d->Major},
           {"Minor", d->Minor},
           {"Device", d->Device},
           {"ReadRequests", d->ReadRequests},
           {"ReadMerged", d->ReadMerged},
           {"ReadSectors", d->ReadSectors},
           {"MsecRead", d->MsecRead},
           {"WriteRequests", d->WriteRequests},
           {"WriteMerged", d->WriteMerged},
           {"WriteSectors", d->WriteSectors},
           {"MsecWrite", d->MsecWrite},
           {"IosInProgress", d->IosInProgress},
           {"MsecTotal", d->MsecTotal},
           {"MsecWeightedTotal", d->MsecWeightedTotal},
           {"TS", Rfc3339Nano(d->TS)}};
}

J Usage(const CpuUsage& u) {
  return J{{"User", u.User}, {"Nice", u.Nice},       {"System", u.System}, {"Idle", u.Idle},   {"Iowait", u.Iowait},
           {"Irq", u.Irq},   {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},   {"Guest", u.Guest}, {"Total", u.Total}};
}

J Proc(const std::optional<ProcStat>& p) {
  if (!p) return nullptr;
  // Keyed by line name in lexical order ("cpu", "cpu0", "cpu1", "cpu10", "cpu2", ...).
  std::map<std::string, J> byName;
  // If a name occurs twice, the later entry replaces the earlier one.
  for (const auto& c : p->Cpus) byName[c.Name] = Usage(c.Usage);
  // Starts as an object, so that a reading without CPU lines gives {} and not null.
  J cpus = J::object();
  // Copying in map order is what sorts the keys; the JSON object would otherwise keep the order of
  // the reading.
  for (auto& [name, usage] : byName) cpus[name] = std::move(usage);
  return J{{"Cpus", cpus},
           {"Ctxt", p->Ctxt},
           {"Processes", p->Processes},
           {"ProcsRunning", p->ProcsRunning},
           {"ProcsBlocked", p->ProcsBlocked}};
}

}  // namespace

J DiskCacheJson(const std::map<std::string, std::array<std::optional<DiskStats>, 2>>& m) {
  J j = J::object();
  // Devices come out in name order, from the map; an empty map gives {}.
  for (const auto& [dev, pair] : m) j[dev] = J::array({Disk(pair[0]), Disk(pair[1])});
  return j;
}

// The array has two elements even before the first reading: [null, null].
J ProcCacheJson(const std::array<std::optional<ProcStat>, 2>& p) { return J::array({Proc(p[0]), Proc(p[1])}); }

}  // namespace vigil
