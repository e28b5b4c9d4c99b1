#include "support/heartbeat_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vigil::testing {

std::string HeartbeatServerBinary() {
  return std::string(VIGIL_BUILD_DIR) + "/tools/heartbeat_server/heartbeat_server";
}

nlohmann::json KlogRule(int64_t id, const std::string& name, const std::string& shortName) {
  return {{"Id", id},
          {"Name", name},
          {"Content", "rule " + std::to_string(id)},
          {"ShortName", shortName},
          {"ModifyTime", 0}};
}

HeartbeatServer::HeartbeatServer(Options o) : opt_(std::move(o)) {
  SetAnswers(opt_.answers);
  Start();
}

HeartbeatServer::~HeartbeatServer() { Stop(); }

void HeartbeatServer::SetAnswers(const nlohmann::json& answers) {
  // Written whole, then renamed: the server never reads half a document.
  dir_.Write("answers.json.tmp", answers.dump());
  std::filesystem::rename(dir_.path() / "answers.json.tmp", dir_.path() / "answers.json");
}

void HeartbeatServer::Start() {
  std::vector<std::string> args = {HeartbeatServerBinary(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--answers",
                                   (dir_.path() / "answers.json").string(),
                                   "--record",
                                   (dir_.path() / "received.jsonl").string(),
                                   "--fail-file",
                                   (dir_.path() / "fail").string()};
  if (opt_.delayMs > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(opt_.delayMs));
  }
  if (!opt_.zk.empty()) args.insert(args.end(), {"--zk", opt_.zk, "--ns", opt_.ns});
  proc_ = std::make_unique<Subprocess>(args);
  if (!proc_->WaitForOutput("listening on ", std::chrono::seconds(20))) {
    throw std::runtime_error("heartbeat server did not start: " + proc_->Stderr());
  }
  std::string out = proc_->Stdout();
  size_t p = out.find("listening on ");
  addr_ = out.substr(p + 13, out.find('\n', p) - p - 13);
  port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
}

void HeartbeatServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (proc_->Wait(std::chrono::seconds(10)) < 0) proc_->Signal(SIGKILL);
  proc_.reset();
}

void HeartbeatServer::SetFailing(bool failing) {
  if (failing) {
    dir_.Write("fail", "");
  } else {
    std::filesystem::remove(dir_.path() / "fail");
  }
}

std::vector<HbsRequest> HeartbeatServer::Received() const {
  std::vector<HbsRequest> out;
  std::ifstream in(dir_.path() / "received.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written right now
    HbsRequest r;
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Received(method).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Received(method).size() >= n;
}

}  // namespace vigil::testing
