#pragma once
// Registration of the server's address in ZooKeeper through the zk_register tool.
#include <string>

namespace server_kit {

class Registration {
 public:
  // Registers ip:port as an instance of the service node `ns`. `argv0` locates the
  // zk_register tool of the same build.
  bool Register(const std::string& argv0, const std::string& zk, const std::string& ns, const std::string& ip, int port,
                std::string& err);
  // Removes the registration (nothing when none was made).
  void Remove();
  ~Registration() { Remove(); }

 private:
  std::string tool_, zk_, ns_, instance_;
};

}  // namespace server_kit
