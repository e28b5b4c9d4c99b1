#pragma once
// The configuration record. One current record for the whole process, published
// atomically and replaced as a whole by a reload. Every section is a plain member: the
// loader rejects a file that lacks one (the optional ones aside, see kRequiredSection), so
// a published record is always complete. The few
// fields that running tasks write back are atomics or atomically swapped texts, so readers
// never see a torn value. The keys of each section are listed once, in config_fields.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/atomic_text.h"

namespace vigil {

struct PluginConfig {
  std::string dir;
  std::string wget;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  AtomicText ns;
  std::string gray;
  bool enabled = false;
  AtomicInt interval;
  int64_t timeout = 0;
};

struct IntervalConfig {
  int64_t cpu = 0;
  AtomicInt net;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  AtomicInt agent;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  AtomicInt logretention;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList deviceName;
};

struct FileSysConfig {
  BlackWhiteList fileSystem;
  BlackWhiteList mountDevice;
  BlackWhiteList mountPoint;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // Optional bounds of the local API; 0 takes the built-in default.
  int64_t max_body_bytes = 0;
  int64_t max_header_bytes = 0;
  int64_t idle_timeout = 0;  // seconds
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
};

// Optional section: a file without it, or with an empty path, follows the default file.
struct KlogConfig {
  std::string path;  // the system log the kernel-log monitor follows
};

struct GlobalConfig {
  AtomicText ip;
  AtomicText zk;
  PluginConfig Plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  KlogConfig klog;
};

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// The current record (null before the first load).
ConfigPtr Config();
// Makes `cfg` the current record.
void SetConfig(ConfigPtr cfg);
// Path of the file last loaded.
std::string ConfigFile();

// A period key: 0 or negative falls back to `fallback`.
inline int64_t OrDefault(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace vigil
