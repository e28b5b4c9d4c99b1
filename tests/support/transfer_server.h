#pragma once
// The reference transfer server (tools/transfer_server) as a child process on a loopback
// port, with what it received read back from its record file.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metric/metric_value.h"
#include "support/reference_server.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

struct ReceivedSample {
  std::string method;  // "Update" or "StringUpdate"
  std::string sessionId;
  std::string ip;
  bool tokenOk = false;
  bool valid = true;
  MetricValue sample;     // Update samples
  std::string valueText;  // StringUpdate samples: the value as sent
};

class TransferServer {
 public:
  struct Options {
    std::string token;          // accepted token; empty accepts any
    std::string invalidPrefix;  // metrics reported invalid
    int delayMs = 0;
    int maxMessageBytes = 0;  // 0: the server's default
    int port = 0;             // 0: chosen by the system
    std::string zk, ns;       // register in ZooKeeper when both are set
    // Serves TLS with this certificate and key; with `tls_client_ca` it requires a client
    // certificate that CA signed.
    std::string tls_cert, tls_key, tls_client_ca;
  };

  TransferServer() : TransferServer(Options()) {}
  explicit TransferServer(Options o);
  ~TransferServer();

  const std::string& addr() const { return server_.addr(); }
  int port() const { return server_.port(); }

  // While failing every call is answered UNAVAILABLE.
  void SetFailing(bool failing) { server_.SetFailing(failing); }
  // Stops the process (the port refuses connections) and starts it again on the same port.
  void Stop() { server_.Stop(); }
  void Start() { server_.Start(); }
  void Kill() { server_.Kill(); }

  std::vector<ReceivedSample> Received() const;
  // Waits until at least n samples were recorded.
  bool WaitForSamples(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  static ReferenceServer::Options ServerOptions(const Options& o, const TempDir& dir);

  TempDir dir_;  // the token file
  ReferenceServer server_;
};

std::string TransferServerBinary();

// Prints `token` into a file "transfer.token" under `dir` and returns its path.
std::string WriteTokenFile(const TempDir& dir, const std::string& token);

}  // namespace vigil::test_support
