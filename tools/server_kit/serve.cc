/*
 * Reads the shared command line and runs a gRPC server from start to stop. Serve blocks the stop
 * signals, loads the credentials, starts the server, and only then registers and prints the
 * address, because the real port is known only once it is bound. The calling thread then sleeps in
 * sigwait while the library's threads handle calls, and a signal leads it through deregistration,
 * shutdown and the final report.
 */
#include "server_kit/serve.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "rpc/grpc_runtime.h"
#include "server_kit/register.h"

namespace server_kit {

bool ParseCommandLine(int argc, char** argv, ServeOptions& serve, const std::map<std::string, std::string*>& own) {
  std::string delay;
  const std::map<std::string, std::string*> shared = {{"--listen", &serve.listen},
                                                      {"--record", &serve.record},
                                                      {"--fail-file", &serve.failFile},
                                                      {"--delay-ms", &delay},
                                                      {"--zk", &serve.zk},
                                                      {"--ns", &serve.ns},
                                                      {"--register-ip", &serve.registerIp},
                                                      {"--tls-cert", &serve.tlsCert},
                                                      {"--tls-key", &serve.tlsKey},
                                                      {"--tls-client-ca", &serve.tlsClientCa}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string* into = nullptr;
    if (auto it = shared.find(a); it != shared.end()) into = it->second;
    // Looked up second, so a server's own option wins over a shared one of the same name.
    if (auto it = own.find(a); it != own.end()) into = it->second;
    if (into == nullptr || i + 1 >= argc) return false;
    *into = argv[++i];
  }
  if (!delay.empty()) {
    auto [end, ec] = std::from_chars(delay.data(), delay.data() + delay.size(), serve.delayMs);
    // The end check refuses trailing text: "50ms" parses as 50 but stops at the "m". "-5" parses
    // whole and is refused by the sign check.
    if (ec != std::errc() || end != delay.data() + delay.size() || serve.delayMs < 0) return false;
  }
  // True when exactly one of the two is given; the zk and ns check below works the same way.
  if (serve.tlsCert.empty() != serve.tlsKey.empty()) return false;
  if (!serve.tlsClientCa.empty() && serve.tlsCert.empty()) return false;
  return serve.zk.empty() == serve.ns.empty();
}

namespace {

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  // A failed open shows in the state of `in`. An empty file sets the fail bit of `text` only, so
  // it counts as read.
  return static_cast<bool>(in);
}

// Plaintext, or TLS with the options' files; null (with the reason printed) when a file
// cannot be read.
std::shared_ptr<grpc::ServerCredentials> Credentials(const ServeOptions& o) {
  if (o.tlsCert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions tls(o.tlsClientCa.empty()
                                            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  // The pointers lead into `pair` and `tls`, so each file lands directly in its field; an empty
  // path, such as an absent client CA, is skipped.
  for (const auto& [path, into] : {std::pair{o.tlsCert, &pair.cert_chain}, std::pair{o.tlsKey, &pair.private_key},
                                   std::pair{o.tlsClientCa, &tls.pem_root_certs}}) {
    if (!path.empty() && !ReadWhole(path, *into)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return nullptr;
    }
  }
  // Added only after the loop because the vector stores a copy, which later writes to `pair` would
  // not reach.
  tls.pem_key_cert_pairs.push_back(pair);
  return grpc::SslServerCredentials(tls);
}

}  // namespace

bool ToldToFail(const ServeOptions& o) {
  struct stat st {};
  // Looks at the file system on each call, so creating or deleting the file takes effect without a
  // restart.
  return !o.failFile.empty() && ::stat(o.failFile.c_str(), &st) == 0;
}

int Serve(const char* argv0, const ServeOptions& o, grpc::Service& service,
          const std::function<void(grpc::ServerBuilder&)>& tune, const std::function<void()>& report) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started later inherit this mask, so neither signal can end the process by its default
  // action before the cleanup, and sigwait below can collect it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vigil::DisableGrpcLockOrderChecks();
  grpc::ServerBuilder builder;
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = Credentials(o);
  if (!credentials) return 1;
  // `port` is filled in when the server starts and stays 0 if the address cannot be bound, hence
  // the second half of the check below.
  builder.AddListeningPort(o.listen, credentials, &port);
  builder.RegisterService(&service);
  if (tune) tune(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  const std::string host = o.listen.substr(0, o.listen.rfind(':'));

  Registration reg;
  if (!o.zk.empty()) {
    const std::string ip = o.registerIp.empty() ? host : o.registerIp;
    std::string err;
    if (!reg.Register(argv0, o.zk, o.ns, ip, port, err)) {
      std::fprintf(stderr, "register in zookeeper: %s\n", err.c_str());
      server->Shutdown();
      return 1;
    }
    std::printf("registered %s:%d under %s\n", ip.c_str(), port, o.ns.c_str());
  }
  std::printf("listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // Done while the server still runs, so the address is withdrawn before calls start being
  // refused.
  reg.Remove();
  // Calls in progress get two seconds to finish; after that the library cancels them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  if (report) report();
  std::fflush(stdout);
  return 0;
}

}  // namespace server_kit
