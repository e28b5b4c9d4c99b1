#pragma once
// The configuration record. Once published a record is never written: the values the
// agent changes while it runs (the learned address, the /debug overrides, the fall-back
// periods it settles on) and a reload publish a new record through RuntimeConfig
// (runtime_config.h), so a reader holding a record sees it whole. Every section is a plain
// member: the loader rejects a file that lacks one (the optional ones aside, see
// kRequiredSection), so a record is always complete. The keys of each section are listed
// once, in config_fields.h, with whether a reload changes them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
  // Whether every collection pass prints its samples on the console ("采集指标打印 ...");
  // absent: true. Under systemd the console is the journal.
  bool print_samples = true;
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
  // Where kernel messages come from: "file" (`path`), "journal" (the systemd journal),
  // or "auto" (also when empty): the file when it exists at start, else the journal when
  // one is readable, else the file once it appears.
  std::string source;
  // A directory of journal files read instead of the system journal; empty: the system's.
  std::string journal_dir;
};

struct TlsMaterial;  // config/tls_material.h

// Optional section: TLS on the channels to the transfer, gray and heartbeat servers. Off
// when absent.
struct TlsConfig {
  bool enabled = false;
  std::string ca;           // PEM file of the CA that signs the servers' certificates
  std::string server_name;  // the name the servers' certificates carry (addresses come as IP:port)
  std::string cert;         // a client certificate (PEM file), with `key`; optional
  std::string key;          // its private key (PEM file, for the agent's user alone)
  // The files' content, read when the file is loaded (null while TLS is off). Not a key.
  std::shared_ptr<const TlsMaterial> material;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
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
  TlsConfig tls;
};

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// A period key: 0 or negative falls back to `fallback`.
inline int64_t OrDefault(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace vigil
