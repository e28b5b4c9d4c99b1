// A reference heartbeat server for tests and the local development stack: a real gRPC
// server implementing vigil3.HeartBeater that answers from a JSON answers file and records
// every request it receives.
//
//   heartbeat_server [--listen 127.0.0.1:0] [--answers FILE] [--record FILE]
//                    [--fail-file FILE] [--delay-ms N] [--zk HOSTS --ns PATH [--register-ip IP]]
//
// --answers      kernel-log rules, monitor items, processes and ports to hand out, and
//                methods to fail (see answers.h); read again whenever it changes.
// --record       appends one JSON line per request received, answered or not:
//                {"Method":"HeartbeatAlive","SessionId":..,"Ip":..,"Count":..,"TimeStamp":..,
//                 "Failed":false}; ReportVersion lines carry "Version".
// --fail-file    while this file exists every call is answered UNAVAILABLE.
// --delay-ms     each call waits this long before it is answered (added to the answers'
//                "DelayMs").
// --zk/--ns      registers the listening address as an instance of the service node PATH
//                (through the zk_register tool of the same build) and removes the
//                registration at exit.
//
// Prints "listening on HOST:PORT" once it serves, and "received N requests" when it stops
// on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../transfer_server/register.h"
#include "answers.h"
#include "rpc/grpc_runtime.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace {

using heartbeat_server::Answers;
using heartbeat_server::AnswersFile;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string answers;
  std::string record;
  std::string failFile;
  int delayMs = 0;
  std::string zk, ns, registerIp;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HeartbeatService final : public vigil3::HeartBeater::CallbackService {
 public:
  explicit HeartbeatService(const Options& o) : opt_(o), answers_(o.answers) {
    if (!o.record.empty()) {
      record_ = std::fopen(o.record.c_str(), "a");
      if (!record_) {
        std::perror(("open " + o.record).c_str());
        std::exit(1);
      }
    }
    answers_.Current();  // reports the first read
  }
  ~HeartbeatService() override {
    if (record_) std::fclose(record_);
  }

  grpc::ServerUnaryReactor* HeartbeatAlive(grpc::CallbackServerContext* ctx, const vigil3::HeartbeatAliveRequest* req,
                                           vigil3::HeartbeatAliveResponse* resp) override {
    nlohmann::ordered_json line = {{"Method", "HeartbeatAlive"},
                                   {"SessionId", req->sessionid()},
                                   {"Ip", req->ip()},
                                   {"Count", req->count()},
                                   {"TimeStamp", req->timestamp()}};
    return Answer(ctx, "HeartbeatAlive", std::move(line), [req, resp](const Answers&) {
      resp->set_ip(req->ip());
      resp->set_count(req->count());
      resp->set_timestamp(Now());
    });
  }

  grpc::ServerUnaryReactor* ReportVersion(grpc::CallbackServerContext* ctx, const vigil3::ReportVersionRequest* req,
                                          vigil3::ReportVersionResponse* resp) override {
    nlohmann::ordered_json line = {
        {"Method", "ReportVersion"}, {"SessionId", req->sessionid()}, {"Ip", req->ip()}, {"Version", req->version()}};
    return Answer(ctx, "ReportVersion", std::move(line),
                  [resp](const Answers&) { resp->set_sessionid(vigil::NewUUID()); });
  }

  grpc::ServerUnaryReactor* KernelLogConf(grpc::CallbackServerContext* ctx, const vigil3::KernelLogConfRequest* req,
                                          vigil3::KernelLogConfResponse* resp) override {
    nlohmann::ordered_json line = {{"Method", "KernelLogConf"},
                                   {"SessionId", req->sessionid()},
                                   {"Ip", req->ip()},
                                   {"TimeStamp", req->timestamp()}};
    return Answer(ctx, "KernelLogConf", std::move(line), [resp](const Answers& a) {
      *resp = a.klog;
      resp->set_sessionid(vigil::NewUUID());
    });
  }

  grpc::ServerUnaryReactor* MonitorItems(grpc::CallbackServerContext* ctx, const vigil3::MonitorItemsRequest* req,
                                         vigil3::MonitorItemsResponse* resp) override {
    nlohmann::ordered_json line = {{"Method", "MonitorItems"}, {"SessionId", req->sessionid()}, {"Ip", req->ip()}};
    return Answer(ctx, "MonitorItems", std::move(line), [resp](const Answers& a) {
      *resp = a.items;
      resp->set_sessionid(vigil::NewUUID());
    });
  }

  int64_t Requests() const { return requests_.load(); }

 private:
  // Records the request, then answers it (after the delay, on a thread of its own so that
  // the library's threads stay free) with `fill`, or with UNAVAILABLE when told to fail.
  template <class Fill>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, const std::string& method,
                                   nlohmann::ordered_json line, Fill fill) {
    auto* reactor = ctx->DefaultReactor();
    std::shared_ptr<const Answers> answers = answers_.Current();
    struct stat st {};
    const bool fail = (!opt_.failFile.empty() && ::stat(opt_.failFile.c_str(), &st) == 0) ||
                      answers->fail.count(method) || answers->fail.count("*");
    line["Failed"] = fail;
    Record(line);
    requests_.fetch_add(1);
    auto finish = [reactor, fail, fill, answers] {
      if (fail) {
        reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "heartbeat server told to fail"));
        return;
      }
      fill(*answers);
      reactor->Finish(grpc::Status::OK);
    };
    const int delay = opt_.delayMs + answers->delay_ms;
    if (delay <= 0) {
      finish();
      return reactor;
    }
    std::thread([finish, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      finish();
    }).detach();
    return reactor;
  }

  void Record(const nlohmann::ordered_json& line) {
    if (!record_) return;
    const std::string text = line.dump() + "\n";
    std::lock_guard lk(mu_);
    std::fwrite(text.data(), 1, text.size(), record_);
    std::fflush(record_);
  }

  const Options opt_;
  AnswersFile answers_;
  std::mutex mu_;
  FILE* record_ = nullptr;
  std::atomic<int64_t> requests_{0};
};

int Usage() {
  std::fputs(
      "usage: heartbeat_server [--listen HOST:PORT] [--answers FILE] [--record FILE] [--fail-file FILE]\n"
      "                        [--delay-ms N] [--zk HOSTS --ns PATH [--register-ip IP]]\n",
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
    else if (a == "--answers")
      value(o.answers);
    else if (a == "--record")
      value(o.record);
    else if (a == "--fail-file")
      value(o.failFile);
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
  HeartbeatService service(o);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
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
  std::printf("received %lld requests\n", static_cast<long long>(service.Requests()));
  std::fflush(stdout);
  return 0;
}
