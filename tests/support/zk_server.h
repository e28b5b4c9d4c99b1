#pragma once
// A real ZooKeeper server for tests (Debian's `zookeeper` package, run directly with
// java): loopback only, a temporary data directory and a port chosen at run time. It is
// killed with the test process if that dies first.
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

#include "discovery/zk_conn.h"

namespace vigil::test_support {

class ZkServer {
 public:
  ZkServer();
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

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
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
