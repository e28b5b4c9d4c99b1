#pragma once
// A cpp-httplib server on a free loopback port, served on a thread of its own for the
// length of a test: routes are added before Start(), and every request path is recorded.
// Made with a certificate and key, it serves https.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vigil::test_support {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  // An https server with the PEM files `cert` and `key`.
  LoopbackHttpServer(const std::string& cert, const std::string& key);
  // Releases waiting handlers, stops the server and joins its thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Add routes here before Start().
  httplib::Server& server() { return *server_; }
  // Serves the files of `dir` under "/" (a missing file is a 404).
  void ServeDirectory(const std::string& dir) { server_->set_mount_point("/", dir); }
  // Binds 127.0.0.1 on a free port and starts serving; a failure fails the test.
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string Url(const std::string& path) const;
  // Paths of the requests answered so far, in order.
  std::vector<std::string> Paths() const;

  // For handlers that must hang: true once the test ends (or Release() was called).
  bool Released() const { return released_.load(); }
  void Release() { released_.store(true); }

 private:
  void Init();

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace vigil::test_support
