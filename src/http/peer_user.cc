/*
 * Wraps a handler in a check of who owns the other end of the connection. The lookup runs on each
 * request, before the handler, and a refused request never reaches it.
 */
#include "http/peer_user.h"

#include <unistd.h>

#include <httplib.h>

#include "http/json_reply.h"
#include "log/logger.h"
#include "procfs/tcp_socket_owner.h"

namespace vigil {

HttpHandler OwnerOnly(HttpHandler handler, HostRoot sockets) {
  return [handler = std::move(handler), sockets = std::move(sockets)](const httplib::Request& req,
                                                                      httplib::Response& res) {
    // The peer's socket has the client's address as its own end and ours as its peer.
    absl::StatusOr<uid_t> uid = TcpSocketOwner(sockets, TcpEndpoint{req.remote_addr, req.remote_port},
                                               TcpEndpoint{req.local_addr, req.local_port});
    // A failed lookup holds no uid, so ok() is tested before the value is read. Both kinds of
    // refusal get the same 403; the log tells them apart.
    if (uid.ok() && (*uid == 0 || *uid == ::geteuid())) return handler(req, res);
    if (uid.ok()) {
      WARN("[http][router] refused", req.path, "to uid", *uid);
    } else {
      WARN("[http][router] refused", req.path, "to an unknown peer:", std::string(uid.status().message()));
    }
    ReplyJson(res, 403, nlohmann::json{{"error", "this route answers only to root and the agent's own user"}});
  };
}

}  // namespace vigil
