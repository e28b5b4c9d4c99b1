/*
 * Checks the pool of gRPC connections, which keeps idle ones in a list per server address. A taken
 * connection leaves its list and returns when closed or released, unless its address was cleared
 * meanwhile. General requests accept any healthy idle connection, whereas heartbeat requests
 * insist on the server that the hash ring picks for this host's address. A timed job clears
 * addresses the name service no longer lists. The tests share a fixture whose manual clock
 * replaces the long waits and whose name container stands for the name service.
 */
#include "rpc/grpc_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "log/logger.h"
#include "rpc/name_container_source.h"
#include "support/running_pool.h"
#include "support/sample_config.h"
#include "support/stop_logger_at_exit.h"
#include "support/subprocess.h"
#include "support/transfer_server.h"
#include "support/wait.h"

namespace vigil {
namespace {

using test_support::FreePort;
using test_support::TransferServer;

// Publishes the addresses under a short name. Paths and records are parallel vectors, so entry i
// of one belongs to entry i of the other. The port follows the last colon.
void Register(NameContainer& names, const std::string& shortName, const std::vector<std::string>& addrs) {
  std::vector<std::string> full;
  std::vector<NameNodeContent> recs;
  for (const auto& a : addrs) {
    full.push_back("/vigil/" + shortName + "/" + a);
    NameNodeContent n;
    n.set_ip(a.substr(0, a.rfind(':')));
    n.set_port(static_cast<uint32_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    recs.push_back(n);
  }
  names.SetNameBatch(shortName, full, recs);
}

// Waits up to 10 seconds for a channel state. Passing true to GetState makes an idle channel start
// connecting, without which it might stay idle for the whole time. The loop is needed because a
// change may lead to a state in between.
bool WaitForState(const std::shared_ptr<grpc::Channel>& ch, grpc_connectivity_state want) {
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  auto s = ch->GetState(true);
  while (s != want) {
    if (!ch->WaitForStateChange(s, deadline)) return false;
    s = ch->GetState(true);
  }
  return true;
}

class GrpcCacheTest : public ::testing::Test {
 protected:
  // The host address is fixed because the heartbeat server is chosen from it.
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.0.0.1";
    test_support::UseConfig(doc);
  }
  // Takes a connection and hands out the plain pointer. Detach() ends the guard's hold on it, so
  // the test itself gives it back with GrpcConn::Close. On failure the test is marked as failed
  // and null is returned.
  GrpcConnPtr Take(const std::string& addr, bool* isNew = nullptr, std::string* existed = nullptr) {
    absl::StatusOr<PooledConn> taken = pool_.GetOneConn(addr);
    EXPECT_TRUE(taken.ok()) << taken.status();
    if (!taken.ok()) return nullptr;
    if (isNew) *isNew = taken->dialled;
    if (existed) *existed = taken->existed_addr;
    return taken->conn.Detach();
  }
  NameContainer names_;
  // The order of these members matters: the source refers to names_, and the pool to both the
  // source and the clock.
  NameContainerSource source_{names_};
  ManualClock clock_;
  GrpcCache pool_{source_, clock_};
};

// An idle connection is preferred to a dial even if it leads elsewhere, so callers must use the
// address reported back, not the one they asked for.
TEST_F(GrpcCacheTest, AnyIdleConnectionIsTakenWhateverTheAddress) {
  TransferServer a, b;
  GrpcConnPtr ca = Take(a.addr()), cb = Take(b.addr());
  GrpcConn::Close(std::move(ca));
  GrpcConn::Close(std::move(cb));
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a.addr(), 1}, {b.addr(), 1}}));

  const std::string third = "127.0.0.1:" + std::to_string(FreePort());
  bool isNew = true;
  std::string existed;
  GrpcConnPtr c = Take(third, &isNew, &existed);
  EXPECT_FALSE(isNew);
  EXPECT_TRUE(existed == a.addr() || existed == b.addr()) << existed;
  EXPECT_EQ(c->addr(), existed);
  auto nums = pool_.GetConnNums();
  EXPECT_EQ(nums.count(third), 0u);  // nothing was dialled to the third address
  // The address stays in the map with a count of 0 while its only connection is out; absence means
  // that it was never dialled or was cleared.
  EXPECT_EQ(nums[existed], 0);
  GrpcConn::Close(std::move(c));
  EXPECT_EQ(pool_.GetConnNums()[existed], 1);
}

TEST_F(GrpcCacheTest, IdleListsAreFirstInFirstOut) {
  TransferServer a;
  // The first is still out when the second is asked for, so nothing is idle and both are dialled.
  GrpcConnPtr first = Take(a.addr()), second = Take(a.addr());
  auto* ch1 = first->C.get();
  auto* ch2 = second->C.get();
  ASSERT_NE(ch1, ch2);  // each dial is a connection of its own
  GrpcConn::Close(std::move(first));
  GrpcConn::Close(std::move(second));
  EXPECT_EQ(pool_.GetConnNums()[a.addr()], 2);
  auto info = pool_.GetConnInfo()[a.addr()];
  ASSERT_EQ(info.size(), 2u);
  for (const auto& t : info) EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << t;
  // The one given back first comes out first, so use is spread over the idle connections.
  EXPECT_EQ(Take(a.addr())->C.get(), ch1);
}

TEST_F(GrpcCacheTest, BrokenIdleConnectionIsReplacedByAFreshDial) {
  TransferServer healthy;
  // A connection to a server that then goes away.
  auto gone = std::make_unique<TransferServer>();
  const std::string goneAddr = gone->addr();
  GrpcConnPtr c = Take(goneAddr);
  // This second reference lets the test watch the channel after the connection has gone back to
  // the pool.
  auto ch = c->C;
  ASSERT_TRUE(WaitForState(ch, GRPC_CHANNEL_READY));
  GrpcConn::Close(std::move(c));
  gone.reset();
  // The pool judges an idle connection by its channel state, so the loss of the server must have
  // shown there before the next request.
  ASSERT_TRUE(WaitForState(ch, GRPC_CHANNEL_TRANSIENT_FAILURE));
  ch.reset();

  bool isNew = false;
  std::string existed = "x";
  GrpcConnPtr fresh = Take(healthy.addr(), &isNew, &existed);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(existed, "");
  EXPECT_EQ(fresh->addr(), healthy.addr());
  // The broken connection was dropped, not put back, and its address stays with an empty list.
  EXPECT_EQ(pool_.GetConnNums()[goneAddr], 0);
}

TEST_F(GrpcCacheTest, ConnectionGivenBackAfterItsAddressWasClearedIsClosed) {
  TransferServer a;
  GrpcConnPtr c = Take(a.addr());
  // A weak pointer sees whether the channel is still alive without keeping it so.
  std::weak_ptr<grpc::Channel> ch = c->C;
  // The connection is out at this moment, so clearing can only forget the address. Giving it back
  // then finds no list and closes it, rather than making the address reappear.
  pool_.ClearConn({a.addr()});
  GrpcConn::Close(std::move(c));
  EXPECT_EQ(pool_.GetConnNums().count(a.addr()), 0u);
  EXPECT_TRUE(ch.expired());
}

TEST_F(GrpcCacheTest, ClearConnClosesTheIdleConnectionsOfThoseAddressesOnly) {
  TransferServer a, b;
  GrpcConnPtr ca = Take(a.addr()), cb = Take(b.addr());
  std::weak_ptr<grpc::Channel> wa = ca->C, wb = cb->C;
  GrpcConn::Close(std::move(ca));
  GrpcConn::Close(std::move(cb));
  // The second address is unknown to the pool and is passed over.
  pool_.ClearConn({a.addr(), "127.0.0.1:1"});
  EXPECT_TRUE(wa.expired());
  EXPECT_FALSE(wb.expired());
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{b.addr(), 1}}));
}

TEST_F(GrpcCacheTest, DialDoesNotWaitForTheServer) {
  // Nothing listens there: the dial returns at once with a channel that connects later.
  const std::string nobody = "127.0.0.1:" + std::to_string(FreePort());
  auto t0 = std::chrono::steady_clock::now();
  bool isNew = false;
  GrpcConnPtr c = Take(nobody, &isNew);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(isNew);
  // Still idle, as neither the dial nor this query asks the channel to connect.
  EXPECT_EQ(c->State(), GRPC_CHANNEL_IDLE);
}

TEST_F(GrpcCacheTest, ExpiryJobClearsServersThatLeftTheNameServiceEvery1800Seconds) {
  const std::string kept = "127.0.0.1:7001", fixed = "127.0.0.1:7002";
  Register(names_, "transferns", {kept});
  GrpcConnPtr a = Take(kept), b = Take(fixed);  // `fixed`: e.g. transfer.addr, never registered
  GrpcConn::Close(std::move(a));
  GrpcConn::Close(std::move(b));
  test_support::RunningPool timers(clock_);
  pool_.AddExpiryJob(*timers, "transferns");
  // The job must be asleep before the clock moves, or its wait would start from the later time.
  // The same holds before each further step.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One second short of the interval, at which both addresses must still be there.
  clock_.Advance(std::chrono::seconds(1799));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(pool_.GetConnNums().size(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Only the registered address survives; an address from the configuration is cleared like any
  // other.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{kept, 1}}));

  // The cleared address is dialled again when asked for; a failed lookup clears nothing.
  a = Take(fixed);
  // The idle connection to `kept` went to the first request although it asked for `fixed`, so this
  // one finds nothing idle and dials.
  b = Take(fixed);
  EXPECT_EQ(a->addr(), kept);
  EXPECT_EQ(b->addr(), fixed);
  GrpcConn::Close(std::move(a));
  GrpcConn::Close(std::move(b));
  // With no servers listed the lookup fails. Treating that as an empty list would close every idle
  // connection whenever the name service has trouble.
  names_.SetNameBatch("transferns", {}, {});
  clock_.Advance(std::chrono::seconds(1800));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(pool_.GetConnNums().size(), 2u);
  // After Stop() the job ends at its next run.
  pool_.Stop();
  clock_.Advance(std::chrono::seconds(1800));
  EXPECT_TRUE(test_support::Eventually([&] { return timers.Empty(); }));
}

// A stop of the pool ends the job in the middle of its 1800-second wait: the clock never
// moves here.
TEST_F(GrpcCacheTest, ExpiryJobEndsAtOnceWhenThePoolStops) {
  GrpcCache pool(source_, clock_);
  test_support::RunningPool timers(clock_);
  pool.AddExpiryJob(*timers, "transferns");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // This stops the timer pool, which wakes the waiting job; stopping the connection cache is only
  // noticed at the job's next run.
  timers.Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_EQ(timers->Running(), 0);
}

TEST_F(GrpcCacheTest, HeartbeatConnectionGoesToTheServerTheRingChoosesForThisHost) {
  // Without registered servers the ring has nothing to choose from, so the lookup's error is
  // passed on.
  absl::StatusOr<PooledConn> c = pool_.GetOneHbsConn();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "shortname to zk node empty");

  // With these three servers the ring puts 10.0.0.1 on 10.1.1.2:6030 and 10.0.0.2 on
  // 10.1.1.3:6030 (see the hash ring tests).
  Register(names_, "heartbeatns", {"10.1.1.1:6030", "10.1.1.2:6030", "10.1.1.3:6030"});
  c = pool_.GetOneHbsConn();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->conn->addr(), "10.1.1.2:6030");
  EXPECT_TRUE(c->dialled);
  auto* ch = c->conn->C.get();
  // Release() gives the connection back to the pool, which is why the next request gets the same
  // channel without dialling.
  c->conn.Release();
  c = pool_.GetOneHbsConn();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_FALSE(c->dialled);
  EXPECT_EQ(c->existed_addr, "10.1.1.2:6030");
  EXPECT_EQ(c->conn->C.get(), ch);
  c->conn.Release();

  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "10.0.0.2";
  test_support::UseConfig(doc);
  c = pool_.GetOneHbsConn();
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->conn->addr(), "10.1.1.3:6030");
  EXPECT_TRUE(c->dialled);
}

}  // namespace
}  // namespace vigil
