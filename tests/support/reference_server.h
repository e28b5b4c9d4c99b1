#pragma once
// A reference server of tools/ as a child process on a loopback port: started with its
// record and fail files in a temporary folder, stopped with SIGTERM, and what it recorded
// read back as JSON lines.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

// Appends the --tls-* options of the non-empty files to `args`.
void AddTlsArgs(const std::string& cert, const std::string& key, const std::string& client_ca,
                std::vector<std::string>& args);

class ReferenceServer {
 public:
  struct Options {
    std::string binary;             // path of the tool
    std::vector<std::string> args;  // the tool's own options
    int port = 0;                   // 0: chosen by the system
    int delayMs = 0;
    std::string zk, ns;  // register in ZooKeeper when both are set
  };

  explicit ReferenceServer(Options o);
  ~ReferenceServer();

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

  // While failing every call is answered UNAVAILABLE.
  void SetFailing(bool failing);
  // Stops the process (its registration is removed, the port refuses connections) and
  // starts it again on the same port.
  void Stop();
  void Start();
  // SIGKILL, as a crash: its registration stays in ZooKeeper, as a crashed server's does.
  void Kill();

  // The complete lines recorded so far.
  std::vector<nlohmann::json> Recorded() const;
  // Polls `done` until it holds or `limit` passes; returns its last value.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  Options opt_;
  TempDir dir_;
  std::string addr_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace vigil::test_support
