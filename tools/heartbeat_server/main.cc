// A reference heartbeat server for tests and the local development stack: a real gRPC
// server implementing vigil3.HeartBeater that answers from a JSON answers file and records
// every request it receives.
//
//   heartbeat_server [--listen 127.0.0.1:0] [--answers FILE] [--record FILE]
//                    [--fail-file FILE] [--delay-ms N] [--zk HOSTS --ns PATH [--register-ip IP]]
//                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//
// --answers      kernel-log rules, monitor items, processes and ports to hand out, and
//                methods to fail (see answers.h); read again whenever it changes.
// --record       appends one JSON line per request received, answered or not:
//                {"Method":"HeartbeatAlive","SessionId":..,"Ip":..,"Count":..,"TimeStamp":..,
//                 "Failed":false}; ReportVersion lines carry "Version".
// --fail-file    while this file exists every call is answered UNAVAILABLE.
// --delay-ms     each call waits this long before it is answered (added to the answers'
//                "DelayMs").
// --tls-cert/--tls-key  serves TLS with this certificate chain and private key (PEM);
// --tls-client-ca       and requires a client certificate signed by this CA.
// --zk/--ns      registers the listening address as an instance of the service node PATH
//                (through the zk_register tool of the same build) and removes the
//                registration at exit.
//
// Prints "listening on HOST:PORT" once it serves, and "received N requests" when it stops
// on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "answers.h"
#include "server_kit/record_file.h"
#include "server_kit/serve.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace {

using heartbeat_server::Answers;
using heartbeat_server::AnswersFile;

struct Options {
  server_kit::ServeOptions serve;
  std::string answers;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HeartbeatService final : public vigil3::HeartBeater::CallbackService {
 public:
  explicit HeartbeatService(const Options& o) : opt_(o), answers_(o.answers), record_(o.serve.record) {
    answers_.Current();  // reports the first read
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
    const bool fail = server_kit::ToldToFail(opt_.serve) || answers->fail.count(method) || answers->fail.count("*");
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
    const int delay = opt_.serve.delayMs + answers->delay_ms;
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
    if (record_.enabled()) record_.Append(line.dump() + "\n");
  }

  const Options opt_;
  AnswersFile answers_;
  server_kit::RecordFile record_;
  std::atomic<int64_t> requests_{0};
};

int Usage() {
  std::fputs(
      "usage: heartbeat_server [--listen HOST:PORT] [--answers FILE] [--record FILE] [--fail-file FILE]\n"
      "                        [--delay-ms N] [--zk HOSTS --ns PATH [--register-ip IP]]\n"
      "                        [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // read live by scripts and tests
  Options o;
  if (!server_kit::ParseCommandLine(argc, argv, o.serve, {{"--answers", &o.answers}})) return Usage();
  HeartbeatService service(o);
  return server_kit::Serve(argv[0], o.serve, service, nullptr, [&service] {
    std::printf("received %lld requests\n", static_cast<long long>(service.Requests()));
  });
}
