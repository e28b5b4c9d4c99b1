#include "httplib_server.h"

#include <algorithm>
#include <memory>

#include "http/json_reply.h"

namespace vigil::bench {

namespace {
constexpr size_t kKeepAliveRequests = 1000;
}  // namespace

void MountOnHttplib(httplib::Server& s, HttpRouter router, const HttpLimits& limits) {
  const int workers = limits.worker_threads;
  s.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  s.set_payload_max_length(limits.max_body_bytes);
  // Replies are small and written in pieces; without this Nagle's delay meets the
  // client's delayed acknowledgement on every request.
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(std::min(limits.keep_alive_seconds, limits.idle_timeout_seconds));
  // The library's default closes a connection after five requests: the kept-alive clients
  // would connect anew for every fifth request.
  s.set_keep_alive_max_count(kKeepAliveRequests);
  s.set_read_timeout(limits.idle_timeout_seconds, 0);
  s.set_write_timeout(limits.idle_timeout_seconds, 0);

  const size_t max_header = limits.max_header_bytes;
  s.set_pre_routing_handler(
      [max_header](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
        size_t total = req.target.size();
        for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
        if (total > max_header) {
          ReplyText(res, 431, "request headers too large\n");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) ReplyText(res, 413, "request body too large\n");
    return httplib::Server::HandlerResponse::Unhandled;
  }));

  auto shared = std::make_shared<const HttpRouter>(std::move(router));
  auto dispatch = [shared](const httplib::Request& req, httplib::Response& res) { shared->Dispatch(req, res); };
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  s.Patch(".*", dispatch);
}

}  // namespace vigil::bench
