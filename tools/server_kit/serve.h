#pragma once
// The command line and life of a reference server: it listens, optionally registers its
// address in ZooKeeper, serves until SIGINT or SIGTERM, then removes the registration.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <string>

namespace server_kit {

// The options every reference server takes.
struct ServeOptions {
  std::string listen = "127.0.0.1:0";  // --listen HOST:PORT (port 0: any free port)
  std::string record;                  // --record FILE
  std::string failFile;                // --fail-file FILE: while it exists, calls fail
  int delayMs = 0;                     // --delay-ms N: each call waits this long
  std::string zk, ns, registerIp;      // --zk HOSTS --ns PATH [--register-ip IP]
  // --tls-cert FILE --tls-key FILE: serves TLS with this certificate chain and key (PEM);
  // --tls-client-ca FILE: and asks for a client certificate signed by this CA.
  std::string tlsCert, tlsKey, tlsClientCa;
};

// Reads the command line: the shared options into `serve`, a server's own options
// ("--name" -> where its value goes) into `own`. False on an unknown option, a missing
// or malformed value, --zk without --ns (or the reverse), --tls-cert without --tls-key (or
// the reverse), or --tls-client-ca without them.
bool ParseCommandLine(int argc, char** argv, ServeOptions& serve, const std::map<std::string, std::string*>& own);

// True while the fail file of `o` exists.
bool ToldToFail(const ServeOptions& o);

// Serves `service` until SIGINT or SIGTERM and returns the exit status. Prints
// "listening on HOST:PORT" (and "registered IP:PORT under PATH") once it serves; `tune`
// may set builder options; `report` runs after the server has shut down. Must be called
// before any other thread starts, so that the stop signals reach the waiting thread.
int Serve(const char* argv0, const ServeOptions& o, grpc::Service& service,
          const std::function<void(grpc::ServerBuilder&)>& tune, const std::function<void()>& report);

}  // namespace server_kit
