/*
 * Checks the lookup that tells which user owns a local TCP socket, given its two endpoints. It
 * goes through the kernel's tcp and tcp6 tables for a row with that address pair and returns the
 * row's uid. Written tables cover address forms, closed sockets and absent files; the last test
 * asks the real kernel about a connection it opens itself. Not finding a row, being given a bad
 * address and having no table at all are three different status codes.
 */
#include "procfs/tcp_socket_owner.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "procfs/host_tree.h"
#include "support/loopback_socket.h"

namespace vigil {
namespace {

// Client sockets of a few local programs talking to port 1988 (0x07C4), as a
// little-endian kernel lists them, with the server's own ends and some closed sockets.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:07C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21530 1 0 100 0 0 10 "
    "0\n"
    "   1: 0100007F:C8B4 0100007F:07C4 01 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:07C4 0100007F:C8B4 01 00000000:00000000 00:00000000 00000000     0        0 123457 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:9C42 0100007F:07C4 06 00000000:00000000 03:000000FA 00000000     0        0 0 3 0\n"
    "   4: 0100007F:9C43 0100007F:07C4 05 00000000:00000000 00:00000000 00000000     0        0 0 2 0 20 4 30 10 -1\n"
    "   5: 0A00000A:9C44 0100007F:07C4 01 00000000:00000000 00:00000000 00000000   998        0 123458 1 0 20 4 30 10 "
    "-1\n"
    "   6: garbage line\n";

// Each address is four 32-bit words, printed in hex with the bytes of each word reversed. The last
// word 01000000 thus makes ::1, while FFFF0000 before 0100007F makes ::ffff:127.0.0.1. Ports are
// plain hex: 9C40 is 40000.
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:07C4 01 00000000:00000000 "
    "00:00000000 00000000 65534        0 223344 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:07C4 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 223345 1 0 20 4 30 10 -1\n";

TEST(TcpSocketOwnerTest, FindsTheOwnerOfTheOtherEndOfALocalConnection) {
  test_support::HostTree tree;
  tree.Write("proc/net/tcp", kTcp);
  tree.Write("proc/net/tcp6", kTcp6);
  // `local` is the end whose owner is wanted, so order matters: 51380 -> 1988 finds row 1 (C8B4 is
  // 51380) with uid 1000, and the swapped pair finds row 2 with uid 0.
  struct Case {
    TcpEndpoint local, remote;
    int uid;  // -1: not found
  } cases[] = {
      {{"127.0.0.1", 51380}, {"127.0.0.1", 1988}, 1000},                // IPv4
      {{"127.0.0.1", 1988}, {"127.0.0.1", 51380}, 0},                   // the server's own end
      {{"10.0.0.10", 40004}, {"127.0.0.1", 1988}, 998},                 // another local address
      {{"::1", 40000}, {"::1", 1988}, 65534},                           // IPv6
      {{"127.0.0.1", 40001}, {"127.0.0.1", 1988}, 1001},                // listed v4-mapped, asked as IPv4
      {{"::ffff:127.0.0.1", 51380}, {"::ffff:127.0.0.1", 1988}, 1000},  // listed IPv4, asked v4-mapped
      {{"127.0.0.1", 40002}, {"127.0.0.1", 1988}, -1},                  // TIME_WAIT: uid 0, held by nobody
      {{"127.0.0.1", 40003}, {"127.0.0.1", 1988}, -1},                  // orphaned while closing
      {{"127.0.0.1", 51380}, {"127.0.0.1", 1989}, -1},                  // not listed
      {{"::1", 51380}, {"::1", 1988}, -1},                              // ::1 is not 127.0.0.1
  };
  for (const auto& c : cases) {
    absl::StatusOr<uid_t> uid = TcpSocketOwner(tree.Root(), c.local, c.remote);
    const std::string what = c.local.ip + ":" + std::to_string(c.local.port) + " -> " + c.remote.ip;
    if (c.uid < 0) {
      // Rows 3 and 4 do match an asked pair, but their inode is 0 and so is their uid. Returning
      // that uid would credit root with a socket nobody holds.
      EXPECT_EQ(uid.status().code(), absl::StatusCode::kNotFound) << what;
    } else {
      ASSERT_TRUE(uid.ok()) << what << ": " << uid.status();
      EXPECT_EQ(*uid, static_cast<uid_t>(c.uid)) << what;
    }
  }
}

TEST(TcpSocketOwnerTest, MissingTablesAndBadAddresses) {
  test_support::HostTree tree;
  // One absent table is tolerated: the IPv4 lookup works, and the IPv6 one is merely not found.
  tree.Write("proc/net/tcp", kTcp);  // no tcp6: a kernel without IPv6
  auto uid = TcpSocketOwner(tree.Root(), {"127.0.0.1", 51380}, {"127.0.0.1", 1988});
  ASSERT_TRUE(uid.ok()) << uid.status();
  EXPECT_EQ(*uid, 1000u);
  EXPECT_EQ(TcpSocketOwner(tree.Root(), {"::1", 40000}, {"::1", 1988}).status().code(), absl::StatusCode::kNotFound);

  // Endpoints must be numeric addresses; a host name is refused, not resolved.
  EXPECT_EQ(TcpSocketOwner(tree.Root(), {"localhost", 1}, {"127.0.0.1", 1988}).status().code(),
            absl::StatusCode::kInvalidArgument);
  // Now neither table exists. The answer is Unavailable, not NotFound, because nothing could be
  // searched.
  tree.Remove("proc/net/tcp");
  auto none = TcpSocketOwner(tree.Root(), {"127.0.0.1", 51380}, {"127.0.0.1", 1988});
  EXPECT_EQ(none.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_NE(none.status().message().find("/net/tcp"), std::string_view::npos) << none.status();
}

// The kernel's own table: a connection this test makes is found as this user's.
TEST(TcpSocketOwnerTest, FindsThisProcessesOwnConnection) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free one, which getsockname then reports.
  sockaddr_in a = test_support::LoopbackAddress(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // No accept is needed: the kernel completes the handshake for a listening socket, and the
  // connection is in the table from then on.
  int client = test_support::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  sockaddr_in mine{};
  // getsockname reads the buffer size from `len` and overwrites it, so it is set again for this
  // address.
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  // The default root means the real proc folder. The client's end is given as local, since its
  // owner is asked for.
  auto uid = TcpSocketOwner(HostRoot{}, {"127.0.0.1", ntohs(mine.sin_port)}, {"127.0.0.1", port});
  ASSERT_TRUE(uid.ok()) << uid.status();
  EXPECT_EQ(*uid, ::geteuid());
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace vigil
