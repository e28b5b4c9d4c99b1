#pragma once
// The reference heartbeat server (tools/heartbeat_server) as a child process on a loopback
// port, with its answers set by the test and the requests it received read back from its
// record file.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/reference_server.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

struct HbsRequest {
  std::string method;  // "HeartbeatAlive", "ReportVersion", "KernelLogConf", "MonitorItems"
  std::string sessionId;
  std::string ip;
  int64_t count = 0;      // HeartbeatAlive
  int64_t timeStamp = 0;  // HeartbeatAlive, KernelLogConf
  std::string version;    // ReportVersion
  bool failed = false;    // answered UNAVAILABLE
};

class HeartbeatServer {
 public:
  struct Options {
    // The answers document (see tools/heartbeat_server/answers.h).
    nlohmann::json answers = nlohmann::json::object();
    int delayMs = 0;
    std::string zk, ns;  // register in ZooKeeper when both are set
    // As for the transfer server.
    std::string tls_cert, tls_key, tls_client_ca;
  };

  HeartbeatServer() : HeartbeatServer(Options()) {}
  explicit HeartbeatServer(Options o);
  ~HeartbeatServer();

  const std::string& addr() const { return server_.addr(); }

  // Replaces the answers; the server reads them before its next answer.
  void SetAnswers(const nlohmann::json& answers);
  // While failing every call is answered UNAVAILABLE.
  void SetFailing(bool failing) { server_.SetFailing(failing); }
  // Stops the process (its registration is removed) and starts it again on the same port.
  void Stop() { server_.Stop(); }
  void Start() { server_.Start(); }

  std::vector<HbsRequest> Received() const;
  std::vector<HbsRequest> Received(const std::string& method) const;
  // Waits until at least n requests of `method` were recorded.
  bool WaitForRequests(const std::string& method, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  TempDir dir_;  // the answers file
  ReferenceServer server_;
};

std::string HeartbeatServerBinary();

// A plugin for the "MonitorItems" of an answers document: report type 0, run every
// `frequency` seconds with a 5-s timeout, downloaded from `url_prefix`.
nlohmann::json PluginItem(const std::string& script, const std::string& md5, const std::string& metric,
                          const std::string& url_prefix, int64_t frequency = 1);

// A kernel-log rule for an answers document.
nlohmann::json KlogRule(int64_t id, const std::string& name, const std::string& shortName);

}  // namespace vigil::test_support
