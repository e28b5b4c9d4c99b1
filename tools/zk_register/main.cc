// Registers servers in ZooKeeper the way the agent's name service reads them: a service
// node whose children each hold one NameNodeContent record. Used by the tests and the
// local development stack.
//
//   zk_register -zk HOSTS [OPTIONS] register SERVICE IP:PORT...
//   zk_register -zk HOSTS [OPTIONS] unregister SERVICE IP:PORT...
//   zk_register -zk HOSTS [OPTIONS] put NODE DATA
//   zk_register -zk HOSTS [OPTIONS] list SERVICE
//
// register creates SERVICE and its parents when missing and one child per server, named
// IP:PORT; an existing child gets its record rewritten. unregister deletes those children.
// put writes DATA as it stands into NODE (creating it), for records that are not valid.
//
// Options: -timeout SECONDS (connection time limit); -auth USER:PASSWORD (the session
// authenticates with the digest scheme); -acl-digest USER:PASSWORD, repeatable (every node
// this run creates gets the ACL: digest USER:base64(sha1(USER:PASSWORD)) with all
// permissions for each credential given, world:anyone with none, so that only those
// credentials can read; the session also authenticates with each). Nodes that exist keep
// their ACL. Credentials are never printed.
#include <openssl/evp.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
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
               "usage: zk_register -zk HOSTS [-timeout SECONDS] [-auth USER:PASSWORD] [-acl-digest USER:PASSWORD]...\n"
               "                   COMMAND ARGS\n"
               "  register SERVICE IP:PORT...    create SERVICE and one child per server\n"
               "  unregister SERVICE IP:PORT...  delete those children\n"
               "  put NODE DATA                  write DATA as it stands into NODE\n"
               "  list SERVICE                   print each child and its record\n"
               "  -auth: authenticate the session with the digest scheme\n"
               "  -acl-digest: create nodes readable and writable by this credential only\n");
  return 2;
}

void Watcher(zhandle_t*, int, int, const char*, void*) {}

// ZooKeeper's digest id of a credential, as its DigestAuthenticationProvider computes it:
// "user:" followed by the base64 of the SHA-1 of the whole "user:password".
bool DigestId(const std::string& credential, std::string* id) {
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int sha_len = 0;
  if (EVP_Digest(credential.data(), credential.size(), sha, &sha_len, EVP_sha1(), nullptr) != 1) return false;
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int b64_len = EVP_EncodeBlock(b64, sha, static_cast<int>(sha_len));
  if (b64_len < 0) return false;
  *id = credential.substr(0, credential.find(':')) + ":" +
        std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(b64_len));
  return true;
}

// "user:password" with a non-empty user.
bool IsCredential(const std::string& s) {
  const size_t colon = s.find(':');
  return colon != std::string::npos && colon > 0;
}

class Client {
 public:
  ~Client() {
    if (zh_) zookeeper_close(zh_);
  }

  // Every node this client creates gets the ACL: all permissions for each credential
  // given, none for anyone else. Without credentials, nodes are open to all.
  bool SetAcl(const std::vector<std::string>& credentials) {
    ids_.clear();
    for (const auto& c : credentials) {
      std::string id;
      if (!DigestId(c, &id)) {
        std::fprintf(stderr, "zk_register: cannot compute a digest\n");
        return false;
      }
      ids_.push_back(std::move(id));
    }
    acl_entries_.clear();
    for (auto& id : ids_) acl_entries_.push_back(ACL{ZOO_PERM_ALL, Id{const_cast<char*>("digest"), id.data()}});
    if (!acl_entries_.empty()) {
      acl_entries_.push_back(ACL{0, Id{const_cast<char*>("world"), const_cast<char*>("anyone")}});
    }
    acl_ = ACL_vector{static_cast<int32_t>(acl_entries_.size()), acl_entries_.data()};
    return true;
  }

  // Opens the session and presents each of `credentials` (digest scheme) before any
  // request; fails when the server refuses one.
  bool Connect(const std::string& hosts, int timeout_s, const std::vector<std::string>& credentials) {
    zh_ = zookeeper_init(hosts.c_str(), Watcher, 10000, nullptr, nullptr, 0);
    if (!zh_) {
      std::fprintf(stderr, "zk_register: cannot use server list %s\n", hosts.c_str());
      return false;
    }
    // The library reports on each credential once, on its own thread: the server's answer,
    // or the loss of the connection it was sent on. The answers live as long as the handle.
    answers_ = std::vector<std::atomic<int>>(credentials.size());
    for (size_t i = 0; i < credentials.size(); ++i) {
      answers_[i].store(kNoAnswer);
      int rc = zoo_add_auth(
          zh_, "digest", credentials[i].data(), static_cast<int>(credentials[i].size()),
          [](int rc, const void* data) { static_cast<std::atomic<int>*>(const_cast<void*>(data))->store(rc); },
          &answers_[i]);
      if (rc != ZOK) {
        std::fprintf(stderr, "zk_register: cannot add a credential: %s\n", zerror(rc));
        return false;
      }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    auto waiting = [&] {
      if (zoo_state(zh_) == ZOO_AUTH_FAILED_STATE) return false;
      if (zoo_state(zh_) != ZOO_CONNECTED_STATE) return true;
      for (auto& a : answers_)
        if (a.load() == kNoAnswer) return true;
      return false;
    };
    while (waiting()) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "zk_register: no connection to %s within %d s\n", hosts.c_str(), timeout_s);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An answer lost with a connection is no refusal: the library presents the credential
    // again on the next connection, ahead of any request.
    bool refused = zoo_state(zh_) == ZOO_AUTH_FAILED_STATE;
    for (auto& a : answers_) refused = refused || a.load() == ZAUTHFAILED;
    if (refused) {
      std::fprintf(stderr, "zk_register: %s refused the credential\n", hosts.c_str());
      return false;
    }
    return true;
  }

  // Creates `path` with `data`, or rewrites the data of an existing node.
  bool Put(const std::string& path, const std::string& data) {
    if (!EnsureParents(path)) return false;
    int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), Acl(), 0, nullptr, 0);
    if (rc == ZNODEEXISTS) rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    return Check(rc, "write", path);
  }

  bool EnsureNode(const std::string& path) {
    if (!EnsureParents(path)) return false;
    int rc = zoo_create(zh_, path.c_str(), nullptr, -1, Acl(), 0, nullptr, 0);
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
      int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, Acl(), 0, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS && !Check(rc, "create", parent)) return false;
    }
    return true;
  }
  static bool Check(int rc, const char* what, const std::string& path) {
    if (rc == ZOK) return true;
    std::fprintf(stderr, "zk_register: %s %s: %s\n", what, path.c_str(), zerror(rc));
    return false;
  }

  struct ACL_vector* Acl() {
    return acl_entries_.empty() ? &ZOO_OPEN_ACL_UNSAFE : &acl_;
  }

  static constexpr int kNoAnswer = 1;  // no result code of the library

  zhandle_t* zh_ = nullptr;
  std::vector<std::atomic<int>> answers_;
  std::vector<std::string> ids_;  // the digest ids the entries point into
  std::vector<ACL> acl_entries_;
  ACL_vector acl_{};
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
  std::vector<std::string> credentials;  // presented by the session
  std::vector<std::string> acl;          // granted all permissions on created nodes
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-zk" || a == "--zk") && i + 1 < argc) {
      hosts = argv[++i];
    } else if ((a == "-timeout" || a == "--timeout") && i + 1 < argc) {
      timeout_s = std::atoi(argv[++i]);
    } else if ((a == "-auth" || a == "--auth" || a == "-acl-digest" || a == "--acl-digest") && i + 1 < argc) {
      std::string credential = argv[++i];
      if (!IsCredential(credential)) {
        std::fprintf(stderr, "zk_register: %s takes USER:PASSWORD\n", a.c_str());
        return 2;
      }
      if (a.find("acl") != std::string::npos) acl.push_back(credential);
      credentials.push_back(std::move(credential));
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
  if (!zk.SetAcl(acl) || !zk.Connect(hosts, timeout_s, credentials)) return 1;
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
