// Registers servers in ZooKeeper the way the agent's name service reads them: a service
// node whose children each hold one NameNodeContent record. Used by the tests and the
// local development stack.
//
//   zk_register -zk HOSTS [-timeout SECONDS] register SERVICE IP:PORT...
//   zk_register -zk HOSTS [-timeout SECONDS] unregister SERVICE IP:PORT...
//   zk_register -zk HOSTS [-timeout SECONDS] put NODE DATA
//   zk_register -zk HOSTS [-timeout SECONDS] list SERVICE
//
// register creates SERVICE and its parents when missing and one child per server, named
// IP:PORT; an existing child gets its record rewritten. unregister deletes those children.
// put writes DATA as it stands into NODE (creating it), for records that are not valid.
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "name_node.pb.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zk_register -zk HOSTS [-timeout SECONDS] COMMAND ARGS\n"
               "  register SERVICE IP:PORT...    create SERVICE and one child per server\n"
               "  unregister SERVICE IP:PORT...  delete those children\n"
               "  put NODE DATA                  write DATA as it stands into NODE\n"
               "  list SERVICE                   print each child and its record\n");
  return 2;
}

void Watcher(zhandle_t*, int, int, const char*, void*) {}

class Client {
 public:
  ~Client() {
    if (zh_) zookeeper_close(zh_);
  }
  bool Connect(const std::string& hosts, int timeout_s) {
    zh_ = zookeeper_init(hosts.c_str(), Watcher, 10000, nullptr, nullptr, 0);
    if (!zh_) {
      std::fprintf(stderr, "zk_register: cannot use server list %s\n", hosts.c_str());
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (zoo_state(zh_) != ZOO_CONNECTED_STATE) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "zk_register: no connection to %s within %d s\n", hosts.c_str(), timeout_s);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Creates `path` with `data`, or rewrites the data of an existing node.
  bool Put(const std::string& path, const std::string& data) {
    if (!EnsureParents(path)) return false;
    int rc =
        zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc == ZNODEEXISTS) rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    return Check(rc, "write", path);
  }

  bool EnsureNode(const std::string& path) {
    if (!EnsureParents(path)) return false;
    int rc = zoo_create(zh_, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    return rc == ZNODEEXISTS || Check(rc, "create", path);
  }

  bool Delete(const std::string& path) {
    int rc = zoo_delete(zh_, path.c_str(), -1);
    return rc == ZNONODE || Check(rc, "delete", path);
  }

  bool List(const std::string& path) {
    String_vector v{};
    int rc = zoo_get_children(zh_, path.c_str(), 0, &v);
    if (!Check(rc, "list", path)) return false;
    for (int i = 0; i < v.count; ++i) {
      std::string child = path + "/" + v.data[i];
      char buf[4096];
      int len = sizeof buf;
      rc = zoo_get(zh_, child.c_str(), 0, buf, &len, nullptr);
      vigil3::NameNodeContent rec;
      if (rc == ZOK && rec.ParseFromArray(buf, len < 0 ? 0 : len)) {
        std::printf("%s %s:%u\n", child.c_str(), rec.ip().c_str(), rec.port());
      } else {
        std::printf("%s (no record)\n", child.c_str());
      }
    }
    deallocate_String_vector(&v);
    return true;
  }

 private:
  bool EnsureParents(const std::string& path) {
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
      std::string parent = path.substr(0, p);
      int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS && !Check(rc, "create", parent)) return false;
    }
    return true;
  }
  static bool Check(int rc, const char* what, const std::string& path) {
    if (rc == ZOK) return true;
    std::fprintf(stderr, "zk_register: %s %s: %s\n", what, path.c_str(), zerror(rc));
    return false;
  }

  zhandle_t* zh_ = nullptr;
};

// "10.0.0.1:8433" or "[::1]:8433" into its record.
bool ParseServer(const std::string& s, vigil3::NameNodeContent& rec) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  std::string host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  rec.set_ip(host);
  rec.set_port(static_cast<uint32_t>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // read live by scripts and tests
  std::string hosts;
  int timeout_s = 15;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-zk" || a == "--zk") && i + 1 < argc) {
      hosts = argv[++i];
    } else if ((a == "-timeout" || a == "--timeout") && i + 1 < argc) {
      timeout_s = std::atoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (hosts.empty() || args.size() < 2) return Usage();
  const std::string cmd = args[0];
  const std::string path = args[1];
  if (path.empty() || path.front() != '/') {
    std::fprintf(stderr, "zk_register: node paths begin with /: %s\n", path.c_str());
    return 2;
  }

  std::vector<vigil3::NameNodeContent> records;
  if (cmd == "register" || cmd == "unregister") {
    if (args.size() < 3) return Usage();
    for (size_t i = 2; i < args.size(); ++i) {
      vigil3::NameNodeContent rec;
      if (!ParseServer(args[i], rec)) {
        std::fprintf(stderr, "zk_register: not IP:PORT: %s\n", args[i].c_str());
        return 2;
      }
      records.push_back(rec);
    }
  } else if (cmd == "put") {
    if (args.size() != 3) return Usage();
  } else if (cmd != "list") {
    return Usage();
  }

  zoo_set_debug_level(static_cast<ZooLogLevel>(0));
  // A server that went away after the connection was made leaves a call waiting for its
  // session: the whole command ends (SIGALRM) at twice the connection time limit, so a
  // server stopping after ZooKeeper never hangs in its unregistration.
  alarm(static_cast<unsigned>(timeout_s > 0 ? 2 * timeout_s : 30));
  Client zk;
  if (!zk.Connect(hosts, timeout_s)) return 1;
  bool ok = true;
  if (cmd == "register") {
    ok = zk.EnsureNode(path);
    for (size_t i = 0; ok && i < records.size(); ++i) {
      std::string child = path + "/" + args[i + 2];
      ok = zk.Put(child, records[i].SerializeAsString());
      if (ok) std::printf("registered %s\n", child.c_str());
    }
  } else if (cmd == "unregister") {
    for (size_t i = 0; ok && i < records.size(); ++i) {
      std::string child = path + "/" + args[i + 2];
      ok = zk.Delete(child);
      if (ok) std::printf("unregistered %s\n", child.c_str());
    }
  } else if (cmd == "put") {
    ok = zk.Put(path, args[2]);
  } else {
    ok = zk.List(path);
  }
  return ok ? 0 : 1;
}
