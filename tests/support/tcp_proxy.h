#pragma once
// A loopback TCP relay to a local port, for cutting the network between a client and a
// server that both keep running.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vigil::test_support {

class TcpProxy {
 public:
  // Listens on 127.0.0.1 at a port of its own and relays to 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Drops the open connections; new ones are closed as soon as they are taken.
  void Cut() { cut_.store(true); }
  void Restore() { cut_.store(false); }

 private:
  void AcceptLoop();
  void Pump(int a, int b);

  const int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace vigil::test_support
