#include "http/peer_user.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

// The socket table seen from the agent on port 1988: one client of root, one of this
// process's user, one of another user, one closed socket.
std::string Table(uid_t own) {
  return "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:9C40 0100007F:07C4 01 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
         "   1: 0100007F:9C41 0100007F:07C4 01 00000000:00000000 00:00000000 00000000 " +
         std::to_string(own) +
         "        0 1002 1\n"
         "   2: 0100007F:9C42 0100007F:07C4 01 00000000:00000000 00:00000000 00000000 54321        0 1003 1\n"
         "   3: 0100007F:9C43 0100007F:07C4 06 00000000:00000000 03:000000FA 00000000     0        0 0 3\n";
}

TEST(OwnerOnlyTest, RunsTheHandlerOnlyForRootAndTheAgentsOwnUser) {
  test_support::HostTree tree;
  tree.Write("proc/net/tcp", Table(::geteuid()));
  HttpHandler handler = OwnerOnly(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("done", "text/plain"); }, tree.Root());
  struct Case {
    int client_port;
    int status;
  } cases[] = {
      {40000, 200},  // root
      {40001, 200},  // the agent's own user
      {40002, 403},  // another user
      {40003, 403},  // a closed socket listed with uid 0
      {40009, 403},  // not listed
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.path = "/debug/zk";
    req.remote_addr = "127.0.0.1";
    req.remote_port = c.client_port;
    req.local_addr = "127.0.0.1";
    req.local_port = 1988;
    httplib::Response res;
    handler(req, res);
    EXPECT_EQ(res.status == -1 ? 200 : res.status, c.status) << c.client_port;
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":"this route answers only to root and the agent's own user"})");
      EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(res.body, "done");
    }
  }
}

}  // namespace
}  // namespace vigil
