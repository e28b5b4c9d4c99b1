// A reference transfer server for tests and the local development stack: a real gRPC
// server implementing vigil3.Transfer that records what it receives.
//
//   transfer_server [--listen 127.0.0.1:0] [--record FILE] [--token-file FILE]
//                   [--fail-file FILE] [--invalid-prefix TEXT] [--max-message-bytes N]
//                   [--delay-ms N]
//                   [--zk HOSTS --ns PATH [--register-ip IP]]
//                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//
// --record       appends one JSON line per received sample:
//                {"Method":"Update","SessionId":..,"Ip":..,"TokenOk":true,"Sample":{..}}
//                The token itself is never written, only whether it matched.
// --token-file   the access token the server accepts; a request with another token is
//                refused with UNAUTHENTICATED. Without it every token is accepted.
// --fail-file    while this file exists every call is answered UNAVAILABLE.
// --invalid-prefix  samples whose metric name begins with this text are reported
//                invalid in the response (and recorded with "Valid":false).
// --max-message-bytes  the largest request taken (default 64 MiB); a larger one is
//                refused by gRPC with RESOURCE_EXHAUSTED, as a server of the default
//                4 MiB refuses a batch that outgrew it.
// --delay-ms     each call waits this long before it is answered.
// --tls-cert/--tls-key  serves TLS with this certificate chain and private key (PEM);
// --tls-client-ca       and requires a client certificate signed by this CA.
// --zk/--ns      registers the listening address as an instance of the service node
//                PATH (through the zk_register tool next to this program) and removes
//                the registration at exit.
//
// Prints "listening on HOST:PORT" once it serves, and "received N samples in M
// requests" when it stops on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "metric/metric_json.h"
#include "server_kit/record_file.h"
#include "server_kit/serve.h"
#include "util/uuid.h"
#include "vigil3.grpc.pb.h"

namespace {

struct Options {
  server_kit::ServeOptions serve;
  std::string tokenFile;
  std::string invalidPrefix;
  std::string maxMessageBytes;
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
  explicit TransferService(const Options& o) : opt_(o), record_(o.serve.record) {
    if (!o.tokenFile.empty()) {
      std::ifstream in(o.tokenFile);
      std::stringstream ss;
      ss << in.rdbuf();
      token_ = Trim(ss.str());
      checkToken_ = true;
    }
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
    if (opt_.serve.delayMs <= 0) {
      reactor->Finish(Handle(method, *req, resp, start));
      return reactor;
    }
    std::thread([this, reactor, method, req, resp, start] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opt_.serve.delayMs));
      reactor->Finish(Handle(method, *req, resp, start));
    }).detach();
    return reactor;
  }

  template <class Request, class Response>
  grpc::Status Handle(const char* method, const Request& req, Response* resp,
                      std::chrono::steady_clock::time_point start) {
    if (server_kit::ToldToFail(opt_.serve)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transfer server told to fail");
    }
    const bool tokenOk = !checkToken_ || req.token() == token_;
    if (!tokenOk) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");

    int64_t invalid = 0;
    std::string lines;
    for (const auto& m : req.metricvalues()) {
      bool valid = opt_.invalidPrefix.empty() || m.metric().rfind(opt_.invalidPrefix, 0) != 0;
      if (!valid) ++invalid;
      if (!record_.enabled()) continue;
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
    record_.Append(lines);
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
  server_kit::RecordFile record_;
  std::atomic<int64_t> samples_{0}, requests_{0};
};

int Usage() {
  std::fputs(
      "usage: transfer_server [--listen HOST:PORT] [--record FILE] [--token-file FILE] [--fail-file FILE]\n"
      "                       [--invalid-prefix TEXT] [--max-message-bytes N] [--delay-ms N]\n"
      "                       [--zk HOSTS --ns PATH [--register-ip IP]]\n"
      "                       [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // read live by scripts and tests
  Options o;
  if (!server_kit::ParseCommandLine(argc, argv, o.serve,
                                    {{"--token-file", &o.tokenFile},
                                     {"--invalid-prefix", &o.invalidPrefix},
                                     {"--max-message-bytes", &o.maxMessageBytes}}))
    return Usage();
  int max_message = 64 << 20;
  if (!o.maxMessageBytes.empty()) {
    char* end = nullptr;
    const long v = std::strtol(o.maxMessageBytes.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > (1L << 30)) return Usage();
    max_message = static_cast<int>(v);
  }
  TransferService service(o);
  return server_kit::Serve(
      argv[0], o.serve, service, [max_message](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(max_message); },
      [&service] {
        std::printf("received %lld samples in %lld requests\n", static_cast<long long>(service.Samples()),
                    static_cast<long long>(service.Requests()));
      });
}
