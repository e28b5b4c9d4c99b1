#include "support/reference_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vigil::test_support {

void AddTlsArgs(const std::string& cert, const std::string& key, const std::string& client_ca,
                std::vector<std::string>& args) {
  for (const auto& [flag, file] :
       {std::pair{"--tls-cert", cert}, std::pair{"--tls-key", key}, std::pair{"--tls-client-ca", client_ca}}) {
    // An empty name leaves out its flag as well.
    if (!file.empty()) args.insert(args.end(), {flag, file});
  }
}

ReferenceServer::ReferenceServer(Options o) : opt_(std::move(o)), port_(opt_.port) {}

ReferenceServer::~ReferenceServer() { Stop(); }

void ReferenceServer::Start() {
  std::vector<std::string> args = {opt_.binary,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--record",
                                   (dir_.path() / "received.jsonl").string(),
                                   "--fail-file",
                                   (dir_.path() / "fail").string()};
  args.insert(args.end(), opt_.args.begin(), opt_.args.end());
  if (opt_.delayMs > 0) args.insert(args.end(), {"--delay-ms", std::to_string(opt_.delayMs)});
  if (!opt_.zk.empty()) args.insert(args.end(), {"--zk", opt_.zk, "--ns", opt_.ns});
  proc_ = std::make_unique<Subprocess>(args);
  if (!proc_->WaitForOutput("listening on ", std::chrono::seconds(20))) {
    throw std::runtime_error(opt_.binary + " did not start: " + proc_->Stderr());
  }
  const std::string out = proc_->Stdout();
  const size_t p = out.find("listening on ") + 13;
  addr_ = out.substr(p, out.find('\n', p) - p);
  port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
}

void ReferenceServer::Stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit stop.
  if (!proc_) return;
  // SIGTERM lets the process shut down by itself; a negative wait result after ten seconds leads
  // to SIGKILL.
  proc_->Signal(SIGTERM);
  if (proc_->Wait(std::chrono::seconds(10)) < 0) proc_->Signal(SIGKILL);
  proc_.reset();
}

void ReferenceServer::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(10));
  proc_.reset();
}

void ReferenceServer::SetFailing(bool failing) {
  if (failing) {
    dir_.Write("fail", "");
  } else {
    // Removing an absent file is no error, so this may be called when nothing was failing.
    std::filesystem::remove(dir_.path() / "fail");
  }
}

std::vector<nlohmann::json> ReferenceServer::Recorded() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / "received.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // The last argument turns off exceptions: bad input gives a discarded value.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written right now
    out.push_back(std::move(j));
  }
  return out;
}

bool ReferenceServer::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look, for a condition met during the last sleep or a limit of zero.
  return done();
}

}  // namespace vigil::test_support
