/*
 * Builds a fixed table of metric descriptions, grouped by category, on first use and hands out
 * const references to it. Two descriptions are kept apart from the table and have accessors of
 * their own. Each object is a function-local static, so its initialization is thread-safe, and
 * afterwards callers share the one copy without a lock.
 */
#include "metric/catalogue.h"

namespace vigil {

const MetricCatalogue& MetricOverview() {
  // The lambda lets the map be filled step by step and still end up const. It runs once, at the
  // first call.
  static const MetricCatalogue catalogue = [] {
    MetricCatalogue c;
    // nullopt keeps the category name visible while saying that it has no list, which a reader can
    // tell from an empty vector. Code that walks the map must test the optional before using it.
    c["net"] = std::nullopt;
    c["memory"] = std::nullopt;
    c["socket"] = std::nullopt;
    c["kernel_log"] = std::nullopt;
    c["self_monitor"] = std::nullopt;
    // Each row is filled by position: Name, NameCHN, Annotation. Swapping two texts would still
    // compile. The rows keep the order written here, while the categories come out sorted by key,
    // so cpu precedes disk whatever the order of these assignments.
    c["cpu"] = std::vector<MetricDescription>{
        {"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"},
        {"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"},
        {"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"},
        {"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"},
        {"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"},
        {"sys.host.cpu.user", "cpu用户态时间", "cpu user time"},
        {"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"},
        {"sys.host.cpu.system", "cpu内核态时间", "cpu system time"},
        {"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"},
        {"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"},
        {"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"},
        {"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"},
        {"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"},
        {"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"},
    };
    c["disk"] = std::vector<MetricDescription>{
        {"sys.host.disk.df.used", "磁盘使用量", "disk used"},
        {"sys.host.disk.df.free", "磁盘空闲量", "disk free"},
        {"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"},
        {"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"},
        {"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"},
        {"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"},
        {"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"},
        {"sys.host.disk.inodes.free.percent", "磁盘inode空闲率", "disk inode free percent"},
        {"sys.host.disk.inodes.used.percent", "磁盘inode使用率", "disk inode used percent"},
    };
    // These names share the sys.host.disk prefix with the disk category, so the category cannot be
    // derived from a metric name.
    c["io"] = std::vector<MetricDescription>{
        {"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"},
        {"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"},
        {"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数", "disk read requests merged per second"},
        {"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)", "disk io util percent"},
        {"sys.host.disk.io.await", "磁盘平均IO延迟", "average disk io latency in milliseconds"},
        {"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"},
        {"sys.host.disk.io.write.requests", "磁盘写请求数", "disk write requests"},
        {"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数", "disk write requests merged per second"},
    };
    c["load"] = std::vector<MetricDescription>{
        {"sys.host.loadavg1min", "CPU1分钟平均负载", "cpu load average in past 1 min"},
        {"sys.host.loadavg5min", "CPU5分钟平均负载", "cpu load average in past 5 min"},
        {"sys.host.loadavg15min", "CPU15分钟平均负载", "cpu load average in past 15 min"},
    };
    // The total process count and its percentage are not in this list; the two functions below
    // supply them.
    c["process"] = std::vector<MetricDescription>{
        {"sys.host.process.etime", "进程运行时间", "process execute time"},
        {"sys.host.process.open.file", "进程打开文件数", "process open file"},
        {"sys.host.process.rss", "进程占用内存RSS", "process memory rss"},
        {"sys.host.process.alive", "进程是否存活", "process alive"},
        {"sys.host.process.memory.usage", "进程内存使用率", "process memory usage"},
        {"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"},
        {"sys.host.process.count.status.r", "当前进总程数(R状态)", "process total count(R)"},
        {"sys.host.process.count.status.d", "当前进总程数(D状态)", "process total count(D)"},
        {"sys.host.process.count.status.s", "当前进总程数(S状态)", "process total count(S)"},
        {"sys.host.process.count.status.z", "当前进总程数(Z状态)", "process total count(Z)"},
    };
    return c;
  }();
  return catalogue;
}

// Returns a reference to a static, so callers may keep it without copying.
const MetricDescription& ProcessCountPercentMetric() {
  static const MetricDescription d{"sys.host.process.count.percent", "当前进程数使用率", "process count used percent"};
  return d;
}

const MetricDescription& ProcessCountMetric() {
  static const MetricDescription d{"sys.host.process.count", "当前进总程数", "process total count"};
  return d;
}

}  // namespace vigil
