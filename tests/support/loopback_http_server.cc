#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace vigil::test_support {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) { Init(); }

LoopbackHttpServer::LoopbackHttpServer(const std::string& cert, const std::string& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), https_(true) {
  Init();
}

void LoopbackHttpServer::Init() {
  // Noted before the request is answered: the logger runs after the answer is written, so a
  // client could see its answer before the path is listed.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lk(mu_);
    paths_.push_back(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Comes first: handlers waiting on Released() must return, or the join would wait for them.
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackHttpServer::Start() {
  ASSERT_TRUE(server_->is_valid()) << "the server cannot be made (certificate or key)";
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind a loopback port";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  ASSERT_TRUE(server_->is_running() || [this] {
    // Up to 1000 sleeps of 2 ms, about two seconds.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return server_->is_running();
  }());
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::Paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}

}  // namespace vigil::test_support
