#include "http/config_json.h"

namespace vigil {

namespace {

using J = nlohmann::ordered_json;

template <class T, class Fn>
J Section(const std::shared_ptr<const T>& s, Fn fn) {
  return s ? fn(*s) : J(nullptr);
}

J List(const BlackWhiteList& l) { return J{{"whitelist", l.whitelist}, {"blacklist", l.blacklist}}; }

}  // namespace

nlohmann::ordered_json ConfigToJson(const GlobalConfig& c) {
  J j;
  j["ip"] = c.ip.Get();
  j["zk"] = c.zk.Get();
  j["Plugin"] = Section(c.Plugin, [](const PluginConfig& s) { return J{{"dir", s.dir}, {"wget", s.wget}}; });
  j["heartbeat"] = Section(c.heartbeat, [](const HeartbeatConfig& s) {
    return J{{"addr", s.addr},         {"ns", s.ns},           {"enabled", s.enabled},
             {"interval", s.interval}, {"timeout", s.timeout}, {"alive_interval", s.alive_interval}};
  });
  j["transfer"] = Section(c.transfer, [](const TransferConfig& s) {
    return J{{"addr", s.addr},       {"ns", s.ns.Get()},
             {"gray", s.gray},       {"enabled", s.enabled},
             {"interval", s.interval.Get()}, {"timeout", s.timeout}};
  });
  j["interval"] = Section(c.interval, [](const IntervalConfig& s) {
    return J{{"cpu", s.cpu},   {"net", s.net.Get()},       {"mem", s.mem},
             {"load", s.load}, {"diskio", s.diskio}, {"agent", s.agent.Get()}};
  });
  j["log"] = Section(c.log, [](const LogConfig& s) {
    return J{{"logdir", s.logdir},   {"logprefix", s.logprefix},       {"logsuffix", s.logsuffix},
             {"logsize", s.logsize}, {"logtotalsize", s.logtotalsize}, {"loglevel", s.loglevel},
             {"logretention", s.logretention.Get()}};
  });
  j["limit"] = Section(c.limit, [](const LimitConfig& s) {
    return J{{"cpu_disable", s.cpu_disable}, {"memory_disable", s.memory_disable}, {"cpu", s.cpu}, {"memory", s.memory}};
  });
  j["collector"] = Section(c.collector, [](const CollectorConfig& s) {
    return J{{"ifaceprefix", s.ifaceprefix},
             {"diskstats", Section(s.diskstats, [](const DiskStatsConfig& d) { return J{{"deviceName", List(d.deviceName)}}; })},
             {"filesys", Section(s.filesys, [](const FileSysConfig& f) {
                return J{{"fileSystem", List(f.fileSystem)}, {"mountDevice", List(f.mountDevice)}, {"mountPoint", List(f.mountPoint)}};
              })}};
  });
  j["http"] = Section(c.http, [](const HttpConfig& s) {
    return J{{"enabled", s.enabled},
             {"listen_port", s.listen_port},
             {"max_body_bytes", s.max_body_bytes},
             {"max_header_bytes", s.max_header_bytes},
             {"idle_timeout", s.idle_timeout}};
  });
  j["package"] = Section(c.package, [](const PackageConfig& s) {
    return J{{"size", s.size}, {"frequency", s.frequency}, {"queuelen", s.queuelen}};
  });
  j["resend"] = Section(c.resend, [](const ResenderConfig& s) {
    return J{{"enabled", s.enabled},    {"splittime", s.splittime},     {"retentiontime", s.retentiontime},
             {"datadir", s.datadir},    {"datadirgray", s.datadirgray}};
  });
  return j;
}

}  // namespace vigil
