#include "server_kit/register.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace server_kit {
namespace {

// Runs the tool and returns its exit status (-1 when it cannot run).
int Run(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

bool Registration::Register(const std::string& argv0, const std::string& zk, const std::string& ns,
                            const std::string& ip, int port, std::string& err) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  // Every tool is built in a folder of its own beside tools/zk_register/.
  tool_ = (self.parent_path().parent_path() / "zk_register" / "zk_register").string();
  std::string instance = ip + ":" + std::to_string(port);
  int rc = Run(tool_, {"-zk", zk, "register", ns, instance});
  if (rc != 0) {
    err = tool_ + " register " + ns + " " + instance + " ended with status " + std::to_string(rc);
    return false;
  }
  zk_ = zk;
  ns_ = ns;
  instance_ = instance;
  return true;
}

void Registration::Remove() {
  if (instance_.empty()) return;
  // Bounded: a server stopping after ZooKeeper ends its unregistration within seconds.
  Run(tool_, {"-zk", zk_, "-timeout", "3", "unregister", ns_, instance_});
  instance_.clear();
}

}  // namespace server_kit
