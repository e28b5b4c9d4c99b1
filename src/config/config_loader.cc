#include "config/config_loader.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>

#include "log/std_logger.h"
#include "util/shared_slot.h"

namespace vigil {

namespace {

// Never destroyed: detached tasks read it while the process exits.
SharedSlot<const GlobalConfig>& g_config = *new SharedSlot<const GlobalConfig>();
std::mutex g_file_mu;
std::string g_config_file;

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Index of the field a member name fills: exact match first, then without regard to case.
int FindField(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (EqualFold(n, key)) return i;
    ++i;
  }
  return -1;
}

// Decoding failure with a readable message.
struct DecodeError {
  std::string msg;
};

std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number " + v.dump();
    default: return "value";
  }
}

[[noreturn]] void TypeError(const Json& v, const std::string& path, std::string_view type) {
  throw DecodeError{fmt::format("cannot unmarshal {} into field {} of type {}", Describe(v), path, type)};
}

void Str(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, path, "string");
  out = v.get<std::string>();
}

void Bool(const Json& v, const std::string& path, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) TypeError(v, path, "bool");
  out = v.get<bool>();
}

template <class I>
void Int(const Json& v, const std::string& path, I& out, std::string_view type) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) TypeError(v, path, type);
    out = static_cast<I>(x);
    return;
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) TypeError(v, path, type);
    out = static_cast<I>(x);
    return;
  }
  TypeError(v, path, type);
}

void Int64(const Json& v, const std::string& path, int64_t& out) { Int(v, path, out, "int64"); }

void AtomicInt64(const Json& v, const std::string& path, AtomicInt& out) {
  int64_t x = out.Get();
  Int64(v, path, x);
  out.Set(x);
}

void AtomicStr(const Json& v, const std::string& path, AtomicText& out) {
  std::string s = out.Get();
  Str(v, path, s);
  out.Set(s);
}

void Number(const Json& v, const std::string& path, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) TypeError(v, path, "float64");
  out = v.get<double>();
}

void StrList(const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) TypeError(v, path, "[]string");
  out.clear();
  for (const auto& e : v) {
    std::string s;
    Str(e, path, s);
    out.push_back(std::move(s));
  }
}

// Calls fn(index, value) for each member of an object that names a field.
template <class Fn>
void Members(const Json& v, const std::string& path, std::string_view type,
             std::initializer_list<std::string_view> names, Fn fn) {
  if (!v.is_object()) TypeError(v, path, type);
  for (auto it = v.begin(); it != v.end(); ++it) {
    int idx = FindField(it.key(), names);
    if (idx >= 0) fn(idx, it.value(), path.empty() ? std::string(*(names.begin() + idx))
                                                    : path + "." + std::string(*(names.begin() + idx)));
  }
}

// Decodes a section into a fresh record when the member is an object; null leaves it absent.
template <class T, class Fn>
void Section(const Json& v, const std::string& path, std::string_view type, std::shared_ptr<const T>& out, Fn fill) {
  if (v.is_null()) return;
  auto rec = std::make_shared<T>();
  if (out) *rec = *out;
  fill(*rec, v, path, type);
  out = std::move(rec);
}

void DecodeList(BlackWhiteList& l, const Json& v, const std::string& path) {
  if (v.is_null()) return;
  Members(v, path, "BlackWhiteList", {"whitelist", "blacklist"}, [&](int i, const Json& m, const std::string& p) {
    StrList(m, p, i == 0 ? l.whitelist : l.blacklist);
  });
}

void DecodeRoot(GlobalConfig& c, const Json& root) {
  Members(root, "", "GlobalConfig",
          {"ip", "zk", "Plugin", "heartbeat", "transfer", "interval", "log", "limit", "collector", "http", "package",
           "resend"},
          [&](int i, const Json& v, const std::string& path) {
            switch (i) {
              case 0: AtomicStr(v, path, c.ip); break;
              case 1: AtomicStr(v, path, c.zk); break;
              case 2:
                Section(v, path, "PluginConfig", c.Plugin, [](PluginConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"dir", "wget"}, [&](int k, const Json& m, const std::string& q) {
                    Str(m, q, k == 0 ? s.dir : s.wget);
                  });
                });
                break;
              case 3:
                Section(v, path, "HeartbeatConfig", c.heartbeat, [](HeartbeatConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"addr", "ns", "enabled", "interval", "timeout", "alive_interval"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Str(m, q, s.addr); break;
                              case 1: Str(m, q, s.ns); break;
                              case 2: Bool(m, q, s.enabled); break;
                              case 3: Int64(m, q, s.interval); break;
                              case 4: Int64(m, q, s.timeout); break;
                              case 5: Int64(m, q, s.alive_interval); break;
                            }
                          });
                });
                break;
              case 4:
                Section(v, path, "TransferConfig", c.transfer, [](TransferConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"addr", "ns", "gray", "enabled", "interval", "timeout"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Str(m, q, s.addr); break;
                              case 1: AtomicStr(m, q, s.ns); break;
                              case 2: Str(m, q, s.gray); break;
                              case 3: Bool(m, q, s.enabled); break;
                              case 4: AtomicInt64(m, q, s.interval); break;
                              case 5: Int64(m, q, s.timeout); break;
                            }
                          });
                });
                break;
              case 5:
                Section(v, path, "IntervalConfig", c.interval, [](IntervalConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"cpu", "net", "mem", "load", "diskio", "agent"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Int64(m, q, s.cpu); break;
                              case 1: AtomicInt64(m, q, s.net); break;
                              case 2: Int64(m, q, s.mem); break;
                              case 3: Int64(m, q, s.load); break;
                              case 4: Int64(m, q, s.diskio); break;
                              case 5: AtomicInt64(m, q, s.agent); break;
                            }
                          });
                });
                break;
              case 6:
                Section(v, path, "LogConfig", c.log, [](LogConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t,
                          {"logdir", "logprefix", "logsuffix", "logsize", "logtotalsize", "loglevel", "logretention"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Str(m, q, s.logdir); break;
                              case 1: Str(m, q, s.logprefix); break;
                              case 2: Str(m, q, s.logsuffix); break;
                              case 3: Int64(m, q, s.logsize); break;
                              case 4: Int64(m, q, s.logtotalsize); break;
                              case 5: Str(m, q, s.loglevel); break;
                              case 6: AtomicInt64(m, q, s.logretention); break;
                            }
                          });
                });
                break;
              case 7:
                Section(v, path, "LimitConfig", c.limit, [](LimitConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"cpu_disable", "memory_disable", "cpu", "memory"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Bool(m, q, s.cpu_disable); break;
                              case 1: Bool(m, q, s.memory_disable); break;
                              case 2: Number(m, q, s.cpu); break;
                              case 3: Int(m, q, s.memory, "int32"); break;
                            }
                          });
                });
                break;
              case 8:
                Section(v, path, "CollectorConfig", c.collector, [](CollectorConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"ifaceprefix", "diskstats", "filesys"}, [&](int k, const Json& m, const std::string& q) {
                    switch (k) {
                      case 0: StrList(m, q, s.ifaceprefix); break;
                      case 1:
                        Section(m, q, "DiskStatsConfig", s.diskstats, [](DiskStatsConfig& d, const Json& dj, auto& dp, auto dt) {
                          Members(dj, dp, dt, {"deviceName"}, [&](int, const Json& dm, const std::string& dq) {
                            DecodeList(d.deviceName, dm, dq);
                          });
                        });
                        break;
                      case 2:
                        Section(m, q, "FileSysConfig", s.filesys, [](FileSysConfig& f, const Json& fj, auto& fp, auto ft) {
                          Members(fj, fp, ft, {"fileSystem", "mountDevice", "mountPoint"},
                                  [&](int n, const Json& fm, const std::string& fq) {
                                    DecodeList(n == 0 ? f.fileSystem : n == 1 ? f.mountDevice : f.mountPoint, fm, fq);
                                  });
                        });
                        break;
                    }
                  });
                });
                break;
              case 9:
                Section(v, path, "HttpConfig", c.http, [](HttpConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"enabled", "listen_port", "max_body_bytes", "max_header_bytes", "idle_timeout"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Bool(m, q, s.enabled); break;
                              case 1: Int64(m, q, s.listen_port); break;
                              case 2: Int64(m, q, s.max_body_bytes); break;
                              case 3: Int64(m, q, s.max_header_bytes); break;
                              case 4: Int64(m, q, s.idle_timeout); break;
                            }
                          });
                });
                break;
              case 10:
                Section(v, path, "PackageConfig", c.package, [](PackageConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"size", "frequency", "queuelen"}, [&](int k, const Json& m, const std::string& q) {
                    Int64(m, q, k == 0 ? s.size : k == 1 ? s.frequency : s.queuelen);
                  });
                });
                break;
              case 11:
                Section(v, path, "ResenderConfig", c.resend, [](ResenderConfig& s, const Json& j, auto& p, auto t) {
                  Members(j, p, t, {"enabled", "splittime", "retentiontime", "datadir", "datadirgray"},
                          [&](int k, const Json& m, const std::string& q) {
                            switch (k) {
                              case 0: Bool(m, q, s.enabled); break;
                              case 1: Int64(m, q, s.splittime); break;
                              case 2: Int64(m, q, s.retentiontime); break;
                              case 3: Str(m, q, s.datadir); break;
                              case 4: Str(m, q, s.datadirgray); break;
                            }
                          });
                });
                break;
            }
          });
}

void RequireSections(const GlobalConfig& c) {
  auto need = [](bool present, std::string_view name) {
    if (!present) throw DecodeError{fmt::format("missing section \"{}\"", name)};
  };
  need(c.Plugin != nullptr, "plugin");
  need(c.heartbeat != nullptr, "heartbeat");
  need(c.transfer != nullptr, "transfer");
  need(c.interval != nullptr, "interval");
  need(c.log != nullptr, "log");
  need(c.limit != nullptr, "limit");
  need(c.collector != nullptr, "collector");
  need(c.http != nullptr, "http");
  need(c.package != nullptr, "package");
  need(c.resend != nullptr, "resend");
  need(c.collector->diskstats != nullptr, "collector.diskstats");
  need(c.collector->filesys != nullptr, "collector.filesys");
}

}  // namespace

ConfigPtr Config() { return g_config.load(); }

void SetConfig(ConfigPtr cfg) { g_config.store(std::move(cfg)); }

std::string ConfigFile() {
  std::lock_guard lk(g_file_mu);
  return g_config_file;
}

ConfigPtr ParseConfig(const std::string& text, std::string& err) {
  try {
    Json root = Json::parse(text);
    auto cfg = std::make_shared<GlobalConfig>();
    DecodeRoot(*cfg, root);
    RequireSections(*cfg);
    return cfg;
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.xxx] " tag.
    std::string_view w = e.what();
    if (auto p = w.find("] "); !w.empty() && w.front() == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
    err = std::string(w);
  } catch (const DecodeError& e) {
    err = e.msg;
  }
  return nullptr;
}

bool TryLoadConfig(const std::string& cfg, bool print, std::string& message) {
  if (cfg.empty()) {
    message = "[ERROR][config][LoadConfig] use -c to specify configuration file";
    return false;
  }
  struct stat st {};
  if (::stat(cfg.c_str(), &st) != 0) {
    message = fmt::format("[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv "
                          "cfg.example.json cfg.json`",
                          cfg);
    return false;
  }
  {
    std::lock_guard lk(g_file_mu);
    g_config_file = cfg;
  }
  std::ifstream in(cfg, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad() || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    message = fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: read {}: {}", cfg, cfg,
                          std::strerror(e));
    return false;
  }
  std::string err;
  auto parsed = ParseConfig(ss.str(), err);
  if (!parsed) {
    message = fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", cfg, err);
    return false;
  }
  SetConfig(parsed);
  message.clear();
  if (print) message = fmt::format("[INFO][config][LoadConfig] read config file: {} success", cfg);
  return true;
}

void LoadConfig(const std::string& cfg, bool print) {
  std::string message;
  bool ok = TryLoadConfig(cfg, print, message);
  if (!message.empty()) STDLOG(message);
  if (!ok) std::exit(1);
}

}  // namespace vigil
