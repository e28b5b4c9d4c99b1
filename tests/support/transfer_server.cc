/*
 * Turns typed options into command-line arguments for a ReferenceServer, and its recorded JSON
 * lines back into samples. The constructor writes any token file, builds the arguments and starts
 * the process. Received reads the whole record again on each call, and WaitForSamples polls it
 * until enough entries exist.
 */
#include "support/transfer_server.h"

#include <filesystem>

#include "metric/metric_json.h"

namespace vigil::test_support {

std::string TransferServerBinary() { return std::string(VIGIL_BUILD_DIR) + "/tools/transfer_server/transfer_server"; }

std::string WriteTokenFile(const TempDir& dir, const std::string& token) {
  auto path = dir.Write("transfer.token", token + "\n");
  // permissions() replaces the whole mode, leaving 0600 whatever the umask was.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path.string();
}

ReferenceServer::Options TransferServer::ServerOptions(const Options& o, const TempDir& dir) {
  ReferenceServer::Options r;
  r.binary = TransferServerBinary();
  r.port = o.port;
  r.delayMs = o.delayMs;
  r.zk = o.zk;
  r.ns = o.ns;
  // Empty strings and a zero size add no option, which leaves the tool's own default in force.
  if (!o.token.empty()) r.args.insert(r.args.end(), {"--token-file", dir.Write("server.token", o.token).string()});
  if (!o.invalidPrefix.empty()) r.args.insert(r.args.end(), {"--invalid-prefix", o.invalidPrefix});
  if (o.maxMessageBytes > 0) r.args.insert(r.args.end(), {"--max-message-bytes", std::to_string(o.maxMessageBytes)});
  AddTlsArgs(o.tls_cert, o.tls_key, o.tls_client_ca, r.args);
  return r;
}

// dir_ is declared before server_, so it exists when ServerOptions writes the token file into it.
TransferServer::TransferServer(Options o) : server_(ServerOptions(o, dir_)) { server_.Start(); }

TransferServer::~TransferServer() = default;

std::vector<ReceivedSample> TransferServer::Received() const {
  std::vector<ReceivedSample> out;
  for (const auto& j : server_.Recorded()) {
    ReceivedSample r;
    r.method = j.value("Method", "");
    r.sessionId = j.value("SessionId", "");
    r.ip = j.value("Ip", "");
    r.tokenOk = j.value("TokenOk", false);
    r.valid = j.value("Valid", true);
    const auto& s = j["Sample"];
    if (r.method == "StringUpdate") {
      r.valueText = s.value("Value", "");
      r.sample.set_metric(s.value("Metric", ""));
      r.sample.set_endpoint(s.value("Endpoint", ""));
      r.sample.set_tags(s.value("Tags", ""));
      r.sample.set_timestamp(s.value("Timestamp", int64_t{0}));
    } else {
      // A sample that does not decode still adds an entry, so it counts in WaitForSamples.
      ParseMetricValueJson(s.dump(), r.sample);
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool TransferServer::WaitForSamples(size_t n, std::chrono::milliseconds limit) const {
  return ReferenceServer::WaitUntil([&] { return Received().size() >= n; }, limit);
}

}  // namespace vigil::test_support
