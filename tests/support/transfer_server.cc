#include "support/transfer_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "metric/metric_json.h"

namespace vigil::testing {

std::string TransferServerBinary() { return std::string(VIGIL_BUILD_DIR) + "/tools/transfer_server/transfer_server"; }

std::string WriteTokenFile(const TempDir& dir, const std::string& token) {
  auto path = dir.Write("transfer.token", token + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path.string();
}

TransferServer::TransferServer(Options o) : opt_(std::move(o)) {
  port_ = opt_.port;
  Start();
}

TransferServer::~TransferServer() { Stop(); }

void TransferServer::Start() {
  std::vector<std::string> args = {TransferServerBinary(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--record",
                                   (dir_.path() / "received.jsonl").string(),
                                   "--fail-file",
                                   (dir_.path() / "fail").string()};
  if (!opt_.token.empty()) {
    args.push_back("--token-file");
    args.push_back(dir_.Write("server.token", opt_.token).string());
  }
  if (!opt_.invalidPrefix.empty()) {
    args.push_back("--invalid-prefix");
    args.push_back(opt_.invalidPrefix);
  }
  if (opt_.delayMs > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(opt_.delayMs));
  }
  if (!opt_.zk.empty()) {
    args.insert(args.end(), {"--zk", opt_.zk, "--ns", opt_.ns});
  }
  proc_ = std::make_unique<Subprocess>(args);
  if (!proc_->WaitForOutput("listening on ", std::chrono::seconds(20))) {
    throw std::runtime_error("transfer server did not start: " + proc_->Stderr());
  }
  std::string out = proc_->Stdout();
  size_t p = out.find("listening on ");
  std::string line = out.substr(p + 13, out.find('\n', p) - p - 13);
  addr_ = line;
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

void TransferServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (proc_->Wait(std::chrono::seconds(10)) < 0) proc_->Signal(SIGKILL);
  proc_.reset();
}

void TransferServer::SetFailing(bool failing) {
  auto fail = dir_.path() / "fail";
  if (failing) {
    dir_.Write("fail", "");
  } else {
    std::filesystem::remove(fail);
  }
}

std::vector<ReceivedSample> TransferServer::Received() const {
  std::vector<ReceivedSample> out;
  std::ifstream in(dir_.path() / "received.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written right now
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
      ParseMetricValueJson(s.dump(), r.sample);
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool TransferServer::WaitForSamples(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Received().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Received().size() >= n;
}

}  // namespace vigil::testing
