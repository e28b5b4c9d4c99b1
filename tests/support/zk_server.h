#pragma once
// A real ZooKeeper server for tests (Debian's `zookeeper` package, run directly with
// java): loopback only, a temporary data directory and a port chosen at run time. It is
// killed with the test process if that dies first. ZkEnsemble runs three of them as one
// ensemble with a real quorum.
#include <sys/types.h>

#include <cstdint>

#include <memory>

#include <string>
#include <vector>

#include "discovery/zk_conn.h"

namespace vigil::test_support {

class ZkServer {
 public:
  // The ports of one member of an ensemble.
  struct Peer {
    int client = 0, quorum = 0, election = 0;
  };

  // A standalone server.
  ZkServer();
  // Member `id` (1-based) of the ensemble `peers`.
  ZkServer(int id, const std::vector<Peer>& peers);
  // Stops the server and removes its directory.
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Starts the server and waits until it answers "imok" (a minute at most on a loaded
  // machine). Throws std::runtime_error with the server's output when it does not come up.
  // Call it from the thread that lives as long as the server should.
  void Start();
  // SIGTERM, then SIGKILL after ten seconds; waits for the process.
  void Stop();
  // SIGKILL, as a crash: nothing is shut down in order.
  void Kill();
  // Drops everything the server stored, sessions included (only while stopped).
  void ClearData();
  // Freezes the running server (SIGSTOP): connections stay open and requests go
  // unanswered. Resume (SIGCONT) lets it go on.
  void Pause();
  void Resume();

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string ConnectString() const;
  // What the server printed.
  std::string Output() const;
  // Whether the server still holds the session with this id.
  bool HasSession(int64_t id) const;
  // "leader", "follower" or "standalone" while it serves clients, "" otherwise.
  std::string Mode() const;

 private:
  std::string dir_;
  std::string main_class_ = "org.apache.zookeeper.server.ZooKeeperServerMain";
  int port_ = 0;
  pid_t pid_ = -1;
};

// Three ZooKeeper servers forming one ensemble on loopback, for tests of what clients do
// when a member fails.
class ZkEnsemble {
 public:
  ZkEnsemble();
  // Starts every member and waits (a minute at most) until one leads and the others follow.
  void Start();
  int size() const { return static_cast<int>(members_.size()); }
  // Every member: "127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3".
  std::string ConnectString() const;

 private:
  std::vector<std::unique_ptr<ZkServer>> members_;
};

// A loopback port that nothing listens on (connections are refused).
int UnusedLoopbackPort();

// Runs the registration tool (tools/zk_register) with `args`; returns its exit status and
// puts its standard output and error into `output`.
int ZkRegister(const std::vector<std::string>& args, std::string* output = nullptr);

// Session options with short pauses: failing cases stay quick, their outcomes are those
// of the defaults.
ZkOptions FastZkOptions();

// Whether `ruok` at 127.0.0.1:port is answered "imok".
bool ZkAnswers(int port);

}  // namespace vigil::test_support
