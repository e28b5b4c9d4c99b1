#include "agent/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/sample_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

using test_support::AgentBinary;
using test_support::Subprocess;
using test_support::TempDir;

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none arrives within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Run by systemd (NOTIFY_SOCKET set), the agent reports READY=1 once it has started and
// STOPPING=1 when the termination signal arrives; it sends nothing else on the way.
TEST(ServiceNotify, TheAgentReportsReadyAfterItsStartAndStoppingOnTheSignal) {
  TempDir dir;
  NotifySocket sock(dir.str() + "/notify.sock");
  ASSERT_TRUE(sock.bound()) << std::strerror(errno);
  test_support::ZkServer zk;
  zk.Start();
  auto doc = test_support::SampleConfigJson();
  doc["limit"]["cpu_disable"] = true;  // the test process's cgroup stays as it is
  doc["limit"]["memory_disable"] = true;
  doc["zk"] = zk.ConnectString();
  doc["log"]["logdir"] = dir.str() + "/log";
  doc["http"]["listen_port"] = test_support::FreePort();
  doc["transfer"]["enabled"] = false;
  test_support::WriteTokenFile(dir, "5550001234");
  const std::string cfg = dir.Write("cfg.json", doc.dump()).string();

  Subprocess agent({AgentBinary(), "-c", cfg}, dir.str(), {"NOTIFY_SOCKET=" + sock.path()});
  ASSERT_EQ(sock.Next(std::chrono::seconds(60)), "READY=1") << agent.Stderr();
  EXPECT_NE(agent.Stdout().find("[main] start agent success\n"), std::string::npos);
  EXPECT_EQ(sock.Next(std::chrono::milliseconds(200)), "");

  agent.Signal(SIGTERM);
  EXPECT_EQ(sock.Next(std::chrono::seconds(20)), "STOPPING=1") << agent.Stderr();
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(sock.Next(std::chrono::milliseconds(0)), "");
}

// Outside systemd the notices are no-ops.
TEST(ServiceNotify, WithoutANotifySocketNothingHappens) {
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  NotifyReady();
  NotifyStopping();
}

}  // namespace
}  // namespace vigil
