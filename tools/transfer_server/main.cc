// A reference transfer server for tests and the local development stack: a real gRPC
// server implementing vigil3.Transfer that records what it receives.
//
//   transfer_server [--listen 127.0.0.1:0] [--record FILE] [--token-file FILE]
//                   [--fail-file FILE] [--invalid-prefix TEXT] [--delay-ms N]
//                   [--zk HOSTS --ns PATH [--register-ip IP]]
//
// --record       appends one JSON line per received sample:
//                {"Method":"Update","SessionId":..,"Ip":..,"TokenOk":true,"Sample":{..}}
//                The token itself is never written, only whether it matched.
// --token-file   the access token the server accepts; a request with another token is
//                refused with UNAUTHENTICATED. Without it every token is accepted.
// --fail-file    while this file exists every call is answered UNAVAILABLE.
// --invalid-prefix  samples whose metric name begins with this text are reported
//                invalid in the response (and recorded with "Valid":false).
// --delay-ms     each call waits this long before it is answered.
// --zk/--ns      registers the listening address as an instance of the service node
//                PATH (through the zk_register tool next to this program) and removes
//                the registration at exit.
//
// Prints "listening on HOST:PORT" once it serves, and "received N samples in M
// requests" when it stops on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "metric/metric_json.h"
#include "register.h"
#include "rpc/grpc_runtime.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string record;
  std::string tokenFile;
  std::string failFile;
  std::string invalidPrefix;
  int delayMs = 0;
  std::string zk, ns, registerIp;
};

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Callback handlers run on the library's own threads; a sync service would start and end a
// thread for nearly every burst of calls.
class TransferService final : public vigil3::Transfer::CallbackService {
 public:
  explicit TransferService(const Options& o) : opt_(o) {
    if (!o.tokenFile.empty()) {
      std::ifstream in(o.tokenFile);
      std::stringstream ss;
      ss << in.rdbuf();
      token_ = Trim(ss.str());
      checkToken_ = true;
    }
    if (!o.record.empty()) {
      record_ = std::fopen(o.record.c_str(), "a");
      if (!record_) {
        std::perror(("open " + o.record).c_str());
        std::exit(1);
      }
    }
  }
  ~TransferService() override {
    if (record_) std::fclose(record_);
  }

  grpc::ServerUnaryReactor* Update(grpc::CallbackServerContext* ctx, const vigil3::TransferRequest* req,
                                   vigil3::TransferResponse* resp) override {
    return Answer(ctx, "Update", req, resp);
  }
  grpc::ServerUnaryReactor* StringUpdate(grpc::CallbackServerContext* ctx, const vigil3::TransferStringRequest* req,
                                         vigil3::TransferStringResponse* resp) override {
    return Answer(ctx, "StringUpdate", req, resp);
  }

  int64_t Samples() const { return samples_.load(); }
  int64_t Requests() const { return requests_.load(); }

 private:
  static void AppendSample(const vigil::MetricValue& m, std::string& out) {
    if (!vigil::AppendMetricValueJson(m, out)) out += "null";
  }
  static void AppendSample(const vigil::StringMetricValue& m, std::string& out) {
    vigil::AppendStringMetricValueJson(m, out);
  }

  // A delayed answer waits on a thread of its own, so the library's threads stay free.
  template <class Request, class Response>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const char* method, const Request* req,
                                   Response* resp) {
    auto* reactor = ctx->DefaultReactor();
    auto start = std::chrono::steady_clock::now();
    if (opt_.delayMs <= 0) {
      reactor->Finish(Handle(method, *req, resp, start));
      return reactor;
    }
    std::thread([this, reactor, method, req, resp, start] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opt_.delayMs));
      reactor->Finish(Handle(method, *req, resp, start));
    }).detach();
    return reactor;
  }

  template <class Request, class Response>
  grpc::Status Handle(const char* method, const Request& req, Response* resp,
                      std::chrono::steady_clock::time_point start) {
    struct stat st {};
    if (!opt_.failFile.empty() && ::stat(opt_.failFile.c_str(), &st) == 0) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transfer server told to fail");
    }
    const bool tokenOk = !checkToken_ || req.token() == token_;
    if (!tokenOk) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");

    int64_t invalid = 0;
    std::string lines;
    for (const auto& m : req.metricvalues()) {
      bool valid = opt_.invalidPrefix.empty() || m.metric().rfind(opt_.invalidPrefix, 0) != 0;
      if (!valid) ++invalid;
      if (!record_) continue;
      lines += "{\"Method\":\"";
      lines += method;
      lines += "\",\"SessionId\":";
      vigil::AppendJsonString(req.sessionid(), lines);
      lines += ",\"Ip\":";
      vigil::AppendJsonString(req.ip(), lines);
      lines += tokenOk ? ",\"TokenOk\":true" : ",\"TokenOk\":false";
      lines += valid ? ",\"Valid\":true" : ",\"Valid\":false";
      lines += ",\"Sample\":";
      AppendSample(m, lines);
      lines += "}\n";
    }
    if (record_) {
      std::lock_guard lk(mu_);
      std::fwrite(lines.data(), 1, lines.size(), record_);
      std::fflush(record_);
    }
    samples_.fetch_add(req.metricvalues_size());
    requests_.fetch_add(1);
    resp->set_total(req.metricvalues_size());
    resp->set_invalid(invalid);
    resp->set_latency(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    resp->set_message("ok");
    resp->set_sessionid(vigil::NewUUID());
    return grpc::Status::OK;
  }

  const Options opt_;
  std::string token_;
  bool checkToken_ = false;
  std::mutex mu_;
  FILE* record_ = nullptr;
  std::atomic<int64_t> samples_{0}, requests_{0};
};

int Usage() {
  std::fputs(
      "usage: transfer_server [--listen HOST:PORT] [--record FILE] [--token-file FILE] [--fail-file FILE]\n"
      "                       [--invalid-prefix TEXT] [--delay-ms N] [--zk HOSTS --ns PATH [--register-ip IP]]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // read live by scripts and tests
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) std::exit(Usage());
      into = argv[++i];
    };
    std::string n;
    if (a == "--listen")
      value(o.listen);
    else if (a == "--record")
      value(o.record);
    else if (a == "--token-file")
      value(o.tokenFile);
    else if (a == "--fail-file")
      value(o.failFile);
    else if (a == "--invalid-prefix")
      value(o.invalidPrefix);
    else if (a == "--delay-ms") {
      value(n);
      o.delayMs = std::atoi(n.c_str());
    } else if (a == "--zk")
      value(o.zk);
    else if (a == "--ns")
      value(o.ns);
    else if (a == "--register-ip")
      value(o.registerIp);
    else
      return Usage();
  }
  if (o.zk.empty() != o.ns.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vigil::DisableGrpcLockOrderChecks();
  TransferService service(o);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(64 << 20);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  std::string host = o.listen.substr(0, o.listen.rfind(':'));
  std::string addr = host + ":" + std::to_string(port);

  transfer_server::Registration reg;
  if (!o.zk.empty()) {
    std::string ip = o.registerIp.empty() ? host : o.registerIp;
    std::string err;
    if (!reg.Register(argv[0], o.zk, o.ns, ip, port, err)) {
      std::fprintf(stderr, "register in zookeeper: %s\n", err.c_str());
      server->Shutdown();
      return 1;
    }
    std::printf("registered %s:%d under %s\n", ip.c_str(), port, o.ns.c_str());
  }
  std::printf("listening on %s\n", addr.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  reg.Remove();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::printf("received %lld samples in %lld requests\n", static_cast<long long>(service.Samples()),
              static_cast<long long>(service.Requests()));
  std::fflush(stdout);
  return 0;
}
