#include "support/heartbeat_server.h"

#include <filesystem>

namespace vigil::test_support {

std::string HeartbeatServerBinary() {
  return std::string(VIGIL_BUILD_DIR) + "/tools/heartbeat_server/heartbeat_server";
}

nlohmann::json PluginItem(const std::string& script, const std::string& md5, const std::string& metric,
                          const std::string& url_prefix, int64_t frequency) {
  return {{"Id", 1},
          {"Frequency", frequency},
          {"ScriptName", script},
          {"ScriptMD5", md5},
          {"MetricName", metric},
          {"ReportType", 0},
          {"ScriptTimeout", 5},
          {"DownloadDomainName", url_prefix}};
}

nlohmann::json KlogRule(int64_t id, const std::string& name, const std::string& shortName) {
  return {{"Id", id},
          {"Name", name},
          {"Content", "rule " + std::to_string(id)},
          {"ShortName", shortName},
          {"ModifyTime", 0}};
}

namespace {

std::vector<std::string> ServerArgs(const HeartbeatServer::Options& o, const TempDir& dir) {
  std::vector<std::string> args = {"--answers", (dir.path() / "answers.json").string()};
  AddTlsArgs(o.tls_cert, o.tls_key, o.tls_client_ca, args);
  return args;
}

}  // namespace

// `dir_` is declared before `server_`, so its path exists when ServerArgs() builds the arguments,
// and the directory outlives the process. Port 0 asks for a free port.
HeartbeatServer::HeartbeatServer(Options o)
    : server_({.binary = HeartbeatServerBinary(),
               .args = ServerArgs(o, dir_),
               .port = 0,
               .delayMs = o.delayMs,
               .zk = o.zk,
               .ns = o.ns}) {
  // Written before the start, so the file named by --answers exists when the process comes up.
  SetAnswers(o.answers);
  server_.Start();
}

HeartbeatServer::~HeartbeatServer() = default;

void HeartbeatServer::SetAnswers(const nlohmann::json& answers) {
  // Written whole, then renamed: the server never reads half a document.
  dir_.Write("answers.json.tmp", answers.dump());
  std::filesystem::rename(dir_.path() / "answers.json.tmp", dir_.path() / "answers.json");
}

std::vector<HbsRequest> HeartbeatServer::Received() const {
  std::vector<HbsRequest> out;
  for (const auto& j : server_.Recorded()) {
    HbsRequest r;
    // A key absent from the record gives the default.
    r.method = j.value("Method", "");
    r.sessionId = j.value("SessionId", "");
    r.ip = j.value("Ip", "");
    r.count = j.value("Count", int64_t{0});
    r.timeStamp = j.value("TimeStamp", int64_t{0});
    r.version = j.value("Version", "");
    r.failed = j.value("Failed", false);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<HbsRequest> HeartbeatServer::Received(const std::string& method) const {
  std::vector<HbsRequest> out;
  for (auto& r : Received()) {
    if (r.method == method) out.push_back(std::move(r));
  }
  return out;
}

bool HeartbeatServer::WaitForRequests(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
  // At least n, since more may arrive between two looks.
  return ReferenceServer::WaitUntil([&] { return Received(method).size() >= n; }, limit);
}

}  // namespace vigil::test_support
