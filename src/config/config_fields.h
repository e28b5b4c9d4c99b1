#pragma once
// The configuration record as tables: for every section, the type name that decoding
// errors mention and one row per key, naming the member the key fills. The loader and the
// "/api/config" writer both walk these tables, so a key is spelled once; the row order is
// the order of the keys in "/api/config". A member whose type has a table of its own is a
// nested section.
#include <string_view>
#include <tuple>

#include "config/global_config.h"

namespace vigil {

// Whether a reload of the file changes a key in the running agent. A key read once at
// start (a queue size, a group period, a listener, a watched directory) keeps its start
// value; a reload takes the file's value of every other key. A row naming a nested section
// marked kYes takes the whole section; unmarked, the section's own rows decide.
enum class Reload { kAtStartOnly, kYes };

// One key of section S: its name, the member of type T it fills, and whether a reload
// changes it.
template <class S, class T>
struct Field {
  using Section = S;
  using Value = T;
  std::string_view name;
  T S::*member;
  Reload reload = Reload::kAtStartOnly;
};
template <class S, class T>
Field(std::string_view, T S::*) -> Field<S, T>;
template <class S, class T>
Field(std::string_view, T S::*, Reload) -> Field<S, T>;

inline constexpr Reload kReloadable = Reload::kYes;

// SectionTable<S>::kType and ::kFields; specialised below for every section type.
template <class S>
struct SectionTable;

template <class T>
concept ConfigSection = requires {
  SectionTable<T>::kFields;
};

// Sections the loader requires in every file. Lists and the optional "klog" may be left out.
template <class T>
inline constexpr bool kRequiredSection = ConfigSection<T>;
template <>
inline constexpr bool kRequiredSection<BlackWhiteList> = false;
template <>
inline constexpr bool kRequiredSection<KlogConfig> = false;
template <>
inline constexpr bool kRequiredSection<TlsConfig> = false;

// Calls fn(row) for every row of S's table, in order.
template <ConfigSection S, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... row) { (fn(row), ...); }, SectionTable<S>::kFields);
}

template <>
struct SectionTable<PluginConfig> {
  static constexpr std::string_view kType = "PluginConfig";
  static constexpr std::tuple kFields{
      Field{"dir", &PluginConfig::dir, kReloadable},
      Field{"wget", &PluginConfig::wget, kReloadable},
  };
};

template <>
struct SectionTable<HeartbeatConfig> {
  static constexpr std::string_view kType = "HeartbeatConfig";
  static constexpr std::tuple kFields{
      Field{"addr", &HeartbeatConfig::addr},
      Field{"ns", &HeartbeatConfig::ns},
      Field{"enabled", &HeartbeatConfig::enabled},
      Field{"interval", &HeartbeatConfig::interval},
      Field{"timeout", &HeartbeatConfig::timeout, kReloadable},
      Field{"alive_interval", &HeartbeatConfig::alive_interval},
  };
};

template <>
struct SectionTable<TransferConfig> {
  static constexpr std::string_view kType = "TransferConfig";
  static constexpr std::tuple kFields{
      Field{"addr", &TransferConfig::addr, kReloadable},
      Field{"ns", &TransferConfig::ns},
      Field{"gray", &TransferConfig::gray, kReloadable},
      Field{"enabled", &TransferConfig::enabled},
      Field{"interval", &TransferConfig::interval, kReloadable},
      Field{"timeout", &TransferConfig::timeout, kReloadable},
  };
};

template <>
struct SectionTable<IntervalConfig> {
  static constexpr std::string_view kType = "IntervalConfig";
  static constexpr std::tuple kFields{
      Field{"cpu", &IntervalConfig::cpu},       Field{"net", &IntervalConfig::net, kReloadable},
      Field{"mem", &IntervalConfig::mem},       Field{"load", &IntervalConfig::load},
      Field{"diskio", &IntervalConfig::diskio}, Field{"agent", &IntervalConfig::agent, kReloadable},
  };
};

template <>
struct SectionTable<LogConfig> {
  static constexpr std::string_view kType = "LogConfig";
  static constexpr std::tuple kFields{
      Field{"logdir", &LogConfig::logdir, kReloadable},
      Field{"logprefix", &LogConfig::logprefix, kReloadable},
      Field{"logsuffix", &LogConfig::logsuffix, kReloadable},
      Field{"logsize", &LogConfig::logsize, kReloadable},
      Field{"logtotalsize", &LogConfig::logtotalsize, kReloadable},
      Field{"loglevel", &LogConfig::loglevel, kReloadable},
      Field{"logretention", &LogConfig::logretention, kReloadable},
      Field{"print_samples", &LogConfig::print_samples, kReloadable},
  };
};

template <>
struct SectionTable<LimitConfig> {
  static constexpr std::string_view kType = "LimitConfig";
  static constexpr std::tuple kFields{
      Field{"cpu_disable", &LimitConfig::cpu_disable},
      Field{"memory_disable", &LimitConfig::memory_disable},
      Field{"cpu", &LimitConfig::cpu},
      Field{"memory", &LimitConfig::memory},
  };
};

template <>
struct SectionTable<BlackWhiteList> {
  static constexpr std::string_view kType = "BlackWhiteList";
  static constexpr std::tuple kFields{
      Field{"whitelist", &BlackWhiteList::whitelist},
      Field{"blacklist", &BlackWhiteList::blacklist},
  };
};

template <>
struct SectionTable<DiskStatsConfig> {
  static constexpr std::string_view kType = "DiskStatsConfig";
  static constexpr std::tuple kFields{
      Field{"deviceName", &DiskStatsConfig::deviceName},
  };
};

template <>
struct SectionTable<FileSysConfig> {
  static constexpr std::string_view kType = "FileSysConfig";
  static constexpr std::tuple kFields{
      Field{"fileSystem", &FileSysConfig::fileSystem},
      Field{"mountDevice", &FileSysConfig::mountDevice},
      Field{"mountPoint", &FileSysConfig::mountPoint},
  };
};

template <>
struct SectionTable<CollectorConfig> {
  static constexpr std::string_view kType = "CollectorConfig";
  static constexpr std::tuple kFields{
      Field{"ifaceprefix", &CollectorConfig::ifaceprefix},
      Field{"diskstats", &CollectorConfig::diskstats},
      Field{"filesys", &CollectorConfig::filesys},
  };
};

template <>
struct SectionTable<HttpConfig> {
  static constexpr std::string_view kType = "HttpConfig";
  static constexpr std::tuple kFields{
      Field{"enabled", &HttpConfig::enabled},
      Field{"listen_port", &HttpConfig::listen_port},
      Field{"max_body_bytes", &HttpConfig::max_body_bytes},
      Field{"max_header_bytes", &HttpConfig::max_header_bytes},
      Field{"idle_timeout", &HttpConfig::idle_timeout},
  };
};

template <>
struct SectionTable<PackageConfig> {
  static constexpr std::string_view kType = "PackageConfig";
  static constexpr std::tuple kFields{
      Field{"size", &PackageConfig::size, kReloadable},
      Field{"frequency", &PackageConfig::frequency},
      Field{"queuelen", &PackageConfig::queuelen},
  };
};

template <>
struct SectionTable<ResenderConfig> {
  static constexpr std::string_view kType = "ResenderConfig";
  static constexpr std::tuple kFields{
      Field{"enabled", &ResenderConfig::enabled, kReloadable},
      Field{"splittime", &ResenderConfig::splittime, kReloadable},
      Field{"retentiontime", &ResenderConfig::retentiontime, kReloadable},
      Field{"datadir", &ResenderConfig::datadir, kReloadable},
      Field{"datadirgray", &ResenderConfig::datadirgray, kReloadable},
  };
};

template <>
struct SectionTable<KlogConfig> {
  static constexpr std::string_view kType = "KlogConfig";
  static constexpr std::tuple kFields{
      Field{"path", &KlogConfig::path},
      Field{"source", &KlogConfig::source},
      Field{"journal_dir", &KlogConfig::journal_dir},
  };
};

template <>
struct SectionTable<TlsConfig> {
  static constexpr std::string_view kType = "TlsConfig";
  static constexpr std::tuple kFields{
      Field{"enabled", &TlsConfig::enabled},
      Field{"ca", &TlsConfig::ca},
      Field{"server_name", &TlsConfig::server_name},
      Field{"cert", &TlsConfig::cert},
      Field{"key", &TlsConfig::key},
  };
};

// The whole file. The plugin section's key is "Plugin" (a file's "plugin" fills it by the
// case-insensitive match).
template <>
struct SectionTable<GlobalConfig> {
  static constexpr std::string_view kType = "GlobalConfig";
  static constexpr std::tuple kFields{
      Field{"ip", &GlobalConfig::ip, kReloadable},
      Field{"zk", &GlobalConfig::zk, kReloadable},
      Field{"Plugin", &GlobalConfig::Plugin},
      Field{"heartbeat", &GlobalConfig::heartbeat},
      Field{"transfer", &GlobalConfig::transfer},
      Field{"interval", &GlobalConfig::interval},
      Field{"log", &GlobalConfig::log},
      Field{"limit", &GlobalConfig::limit},
      Field{"collector", &GlobalConfig::collector, kReloadable},
      Field{"http", &GlobalConfig::http},
      Field{"package", &GlobalConfig::package},
      Field{"resend", &GlobalConfig::resend},
      Field{"klog", &GlobalConfig::klog},
      // A reload reads the files again: a renewed certificate needs no restart.
      Field{"tls", &GlobalConfig::tls, kReloadable},
  };
};

}  // namespace vigil
