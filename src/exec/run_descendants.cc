#include "exec/run_descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace vigil {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::set<pid_t>& Registry() {
  static std::set<pid_t>* pids = new std::set<pid_t>;
  return *pids;
}

// The whole content of a small /proc file; empty when it cannot be read.
std::string ReadProcFile(const std::string& path, size_t limit) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcEntry {
  pid_t ppid = 0;
  char state = '?';
};

// Every process with its parent and state (from /proc/PID/stat: the fields after the
// command name, which may itself hold blanks and parentheses).
std::map<pid_t, ProcEntry> ProcessTable() {
  std::map<pid_t, ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat", 4096);
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcEntry p;
    p.state = stat[close + 2];
    p.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    out[static_cast<pid_t>(pid)] = p;
  }
  ::closedir(d);
  return out;
}

bool CarriesMark(pid_t pid, std::string_view mark) {
  const std::string env = ReadProcFile("/proc/" + std::to_string(pid) + "/environ", size_t{1} << 20);
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(pos, end - pos) == mark) return true;
    pos = end + 1;
  }
  return false;
}

bool Registered(pid_t pid) {
  std::lock_guard lk(RegistryMutex());
  return Registry().contains(pid);
}

}  // namespace

std::shared_mutex& SpawnLock() {
  static std::shared_mutex* mu = new std::shared_mutex;
  return *mu;
}

void RegisterRunnerChild(pid_t pid) {
  std::lock_guard lk(RegistryMutex());
  Registry().insert(pid);
}

void UnregisterRunnerChild(pid_t pid) {
  std::lock_guard lk(RegistryMutex());
  Registry().erase(pid);
}

std::string NewRunMark() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
  static std::atomic<uint64_t> counter{0};
  return "VIGIL_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

namespace {

// Reaps every child of this process that has ended and is not the runner's to reap.
void ReapEndedChildren(const std::map<pid_t, ProcEntry>& table, pid_t self) {
  std::unique_lock lk(SpawnLock());
  for (const auto& [pid, p] : table) {
    if (p.ppid != self || p.state != 'Z' || Registered(pid)) continue;
    int st;
    ::waitpid(pid, &st, WNOHANG);
  }
}

}  // namespace

int EndRunDescendants(const std::string& mark) {
  const pid_t self = ::getpid();
  std::set<pid_t> killed;
  std::map<pid_t, ProcEntry> table = ProcessTable();
  // A few rounds: a descendant may fork between the listing and the kill.
  for (int round = 0; round < 4; ++round) {
    if (round > 0) table = ProcessTable();
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, p] : table) children.emplace(p.ppid, pid);
    std::vector<pid_t> targets;
    for (auto [it, end] = children.equal_range(self); it != end; ++it) {
      const pid_t pid = it->second;
      if (table.at(pid).state == 'Z' || Registered(pid) || !CarriesMark(pid, mark)) continue;
      targets.push_back(pid);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      for (auto [it, end] = children.equal_range(targets[i]); it != end; ++it) targets.push_back(it->second);
    }
    size_t fresh = 0;
    for (pid_t pid : targets) {
      if (killed.contains(pid) && table.at(pid).state == 'Z') continue;
      if (::kill(pid, SIGKILL) == 0 && killed.insert(pid).second) ++fresh;
    }
    if (fresh == 0) break;
  }
  // Reap: the killed children of the agent, the killed grandchildren it adopts as their
  // parents end, and adopted children that ended by themselves.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    ReapEndedChildren(table, self);
    bool left = false;
    for (pid_t pid : killed) left = left || ::kill(pid, 0) == 0;
    if (!left || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    table = ProcessTable();
  }
  return static_cast<int>(killed.size());
}

}  // namespace vigil
