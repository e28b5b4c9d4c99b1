// The channels to the transfer and heartbeat servers over TLS, with certificates made for
// the test: delivery through a server found in ZooKeeper, servers whose certificate does
// not verify refused with the reason in the log (their batches spooled, and delivered once
// a good server registers), client certificates, and no secret in any log line or in the
// configuration the API shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "config/config_loader.h"
#include "config/runtime_config.h"
#include "heartbeat/heartbeat_calls.h"
#include "http/config_json.h"
#include "rpc/tls_probe.h"
#include "support/delivery_with_pool.h"
#include "support/heartbeat_server.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
#include "support/scripted_random.h"
#include "support/spool_contents.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/transfer_server.h"
#include "support/wait.h"
#include "support/zk_server.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::CertFiles;
using test_support::Eventually;
using test_support::LogCapture;
using test_support::SpoolContents;
using test_support::TransferServer;
using test_support::ZkServer;

constexpr const char* kToken = "8642097531";
constexpr const char* kServerName = "transfer.test";

class TlsDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk_ = new ZkServer();
    zk_->Start();
    pki_ = new test_support::TestPki();
    ca_ = pki_->MakeCa("agents");
    pki_->MakeCa("other");
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  // The configuration, loaded from a file as the agent loads it (the TLS files are read
  // then); `tls` is merged into the file's "tls" section.
  void Configure(const std::string& ns, nlohmann::ordered_json tls, int64_t package_size = 10) {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.8.8.8";
    doc["zk"] = zk_->ConnectString();
    doc["heartbeat"]["ns"] = ns + "/heartbeat";
    doc["heartbeat"]["timeout"] = 5;
    doc["transfer"]["addr"] = "";
    doc["transfer"]["ns"] = ns + "/transfer";
    doc["transfer"]["gray"] = "";
    doc["transfer"]["timeout"] = 5;
    doc["package"]["size"] = package_size;
    doc["resend"]["enabled"] = true;
    doc["resend"]["splittime"] = 1;
    doc["resend"]["retentiontime"] = 86400;
    doc["resend"]["datadir"] = spool_.string();
    doc["tls"] = std::move(tls);
    const fs::path file = dir_.path() / "agent.json";
    std::ofstream(file) << doc.dump();
    absl::StatusOr<ConfigPtr> read = ReadConfigFile(file.string(), false);
    ASSERT_TRUE(read.ok()) << read.status();
    ProcessConfig().Reset(*read);
  }
  static nlohmann::ordered_json Tls(const std::string& server_name = kServerName) {
    return {{"enabled", true}, {"ca", ca_}, {"server_name", server_name}};
  }
  std::unique_ptr<TransferServer> Server(const std::string& ns, const CertFiles& cert,
                                         const std::string& client_ca = "") {
    TransferServer::Options o;
    o.token = kToken;
    o.zk = zk_->ConnectString();
    o.ns = ns + "/transfer";
    o.tls_cert = cert.cert;
    o.tls_key = cert.key;
    o.tls_client_ca = client_ca;
    return std::make_unique<TransferServer>(o);
  }
  std::unique_ptr<test_support::DeliveryWithPool> StartDelivery() {
    DeliveryOptions o;
    o.token = kToken;
    o.pace_resends = false;  // re-sends at the random pauses alone, as the tests time them
    o.queue_capacity = 10000;
    o.names.refresh_period = hours(1);
    o.random = &random_;
    auto d = std::make_unique<test_support::DeliveryWithPool>(o);
    d->StartNames(*d->timers);
    return d;
  }
  void Push(Delivery& d, const std::string& metric, int n) {
    for (int i = 0; i < n; ++i) d.queue().Push(NewMetricValue(metric, "gauge", {"i=" + std::to_string(i)}, i));
  }
  // A delivery that sent one batch of `n` samples (the package size) and no more: the
  // caller checks Sends() == 1, which fails when the send never came.
  std::unique_ptr<test_support::DeliveryWithPool> SendOneBatch(const std::string& metric, int n) {
    auto d = StartDelivery();
    d->StartSending(10000, 3600, *d->timers);
    Push(*d, metric, n);
    Eventually([&] { return d->batches().Sends() == 1; }, seconds(60));
    return d;
  }

  static ZkServer* zk_;
  static test_support::TestPki* pki_;
  static std::string ca_;
  test_support::TempDir dir_;
  fs::path spool_ = dir_.path() / "spool";
  test_support::ScriptedRandom random_;
};
ZkServer* TlsDeliveryTest::zk_ = nullptr;
test_support::TestPki* TlsDeliveryTest::pki_ = nullptr;
std::string TlsDeliveryTest::ca_;

TEST_F(TlsDeliveryTest, SamplesGoOverTlsToTheServerFoundInZooKeeper) {
  LogCapture log;
  auto server = Server("/tls-ok", pki_->Issue("agents", "ok", kServerName));
  Configure("/tls-ok", Tls());
  auto d = StartDelivery();
  d->StartSending(10000, 1, *d->timers);
  Push(*d, "sys.host.tls", 25);
  ASSERT_TRUE(server->WaitForSamples(25));
  for (const auto& r : server->Received()) {
    EXPECT_TRUE(r.tokenOk);
    EXPECT_EQ(r.ip, "10.8.8.8");
  }
  EXPECT_TRUE(d->Stop(seconds(5)));
  EXPECT_EQ(log.Count("[grpc][tls]"), 0u);
}

struct RefusedCase {
  const char* name;
  const char* ca;
  const char* dns;
  hours from, to;
  const char* reason;
};

class TlsRefusedServerTest : public TlsDeliveryTest, public ::testing::WithParamInterface<RefusedCase> {};

// A server whose certificate does not verify is a failed dial with its reason in the log;
// the batch follows the failure path to the spool, and reaches a good server once one
// registers.
TEST_P(TlsRefusedServerTest, IsRefusedWithItsReasonAndTheSpooledBatchReachesAGoodServerLater) {
  const RefusedCase& c = GetParam();
  const std::string ns = std::string("/tls-") + c.name;
  LogCapture log;
  auto bad = Server(ns, pki_->Issue(c.ca, std::string("bad-") + c.name, c.dns, c.from, c.to));
  Configure(ns, Tls());
  auto d = SendOneBatch("sys.host.refused", 10);
  ASSERT_EQ(d->batches().Sends(), 1);
  EXPECT_TRUE(log.WaitFor("[grpc][tls] the TLS handshake with " + bad->addr() + " fails: " + c.reason));
  EXPECT_TRUE(bad->Received().empty());
  std::set<std::string> spooled;
  for (const auto& [file, tags] : SpoolContents(spool_)) spooled.insert(tags.begin(), tags.end());
  EXPECT_EQ(spooled.size(), 10u);

  // A good server takes the bad one's place in ZooKeeper; the re-sender delivers the spool.
  bad.reset();
  auto good = Server(ns, pki_->Issue("agents", std::string("good-") + c.name, kServerName));
  ASSERT_TRUE(Eventually([&] {
    auto batch = d->names().GetNameBatch("transferns");
    return batch.ok() && batch->size() == 1 && static_cast<int>((*batch)[0].port()) == good->port();
  }));
  // Passes until the spool file is older than resend.splittime.
  ASSERT_TRUE(Eventually([&] {
    d->resender().ResendPass(spool_.string());
    return good->Received().size() >= 10;
  }));
  EXPECT_TRUE(SpoolContents(spool_).empty());
  EXPECT_TRUE(d->Stop(seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusedServerTest,
    ::testing::Values(RefusedCase{"other-ca", "other", kServerName, hours(-1), hours(24),
                                  "unable to get local issuer certificate"},
                      RefusedCase{"expired", "agents", kServerName, hours(-48), hours(-24), "certificate has expired"},
                      RefusedCase{"wrong-name", "agents", "elsewhere.test", hours(-1), hours(24), "hostname mismatch"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
      std::string n = info.param.name;
      std::erase(n, '-');
      return n;
    });

// A server that is down is no TLS matter: the failed call says so already, and the probe
// gives no reason to log.
TEST_F(TlsDeliveryTest, AnUnreachableServerGivesNoTlsReason) {
  TlsMaterial tls;
  tls.ca_pem = test_support::ReadFile(ca_);
  tls.server_name = kServerName;
  EXPECT_EQ(TlsRefusalReason("127.0.0.1:1", tls), "");
  auto server = Server("/tls-probe", pki_->Issue("other", "probe", kServerName));
  EXPECT_EQ(TlsRefusalReason(server->addr(), tls), "unable to get local issuer certificate");
}

// A server that requires a client certificate refuses an agent without one, and takes the
// one the configuration names.
TEST_F(TlsDeliveryTest, AServerThatRequiresAClientCertificateGetsTheConfiguredOne) {
  LogCapture log;
  auto server = Server("/tls-client", pki_->Issue("agents", "mutual", kServerName), ca_);
  Configure("/tls-client", Tls(), 5);
  {
    auto d = SendOneBatch("sys.host.anonymous", 5);
    ASSERT_EQ(d->batches().Sends(), 1);
    EXPECT_TRUE(server->Received().empty());
    EXPECT_TRUE(log.WaitFor("[grpc][tls] the TLS handshake with " + server->addr() + " fails: "));
    EXPECT_TRUE(log.WaitFor("it may want a client certificate"));
    EXPECT_TRUE(d->Stop(seconds(5)));
  }
  const CertFiles client = pki_->Issue("agents", "agent", "agent.test");
  auto tls = Tls();
  tls["cert"] = client.cert;
  tls["key"] = client.key;
  Configure("/tls-client", tls, 5);
  auto d = StartDelivery();
  d->StartSending(10000, 3600, *d->timers);
  Push(*d, "sys.host.mutual", 5);
  ASSERT_TRUE(server->WaitForSamples(5));
  EXPECT_TRUE(d->Stop(seconds(5)));
}

TEST_F(TlsDeliveryTest, HeartbeatCallsGoOverTls) {
  test_support::HeartbeatServer::Options o;
  o.zk = zk_->ConnectString();
  o.ns = "/tls-hbs/heartbeat";
  const CertFiles cert = pki_->Issue("agents", "hbs", kServerName);
  o.tls_cert = cert.cert;
  o.tls_key = cert.key;
  test_support::HeartbeatServer hbs(o);
  Configure("/tls-hbs", Tls());
  auto d = StartDelivery();
  HeartbeatClient client(d->hbs_pool());
  auto beat = client.MineHeartbeatAlive(7, "10.8.8.8");
  ASSERT_TRUE(beat.ok()) << beat.status();
  EXPECT_EQ(beat->count(), 7);
  EXPECT_EQ(hbs.Received("HeartbeatAlive").size(), 1u);
}

// The key, and what the files hold, never reach a log line or the configuration the API
// shows; the API shows that TLS is on.
TEST_F(TlsDeliveryTest, NoSecretInTheLogOrTheShownConfiguration) {
  LogCapture log;
  auto server = Server("/tls-secret", pki_->Issue("agents", "secret", kServerName));
  const CertFiles client = pki_->Issue("agents", "agent-secret", "agent.test");
  auto tls = Tls("nowhere.test");  // every handshake fails: the failure lines are written
  tls["cert"] = client.cert;
  tls["key"] = client.key;
  Configure("/tls-secret", tls, 5);
  {
    auto d = SendOneBatch("sys.host.secret", 5);
    ASSERT_EQ(d->batches().Sends(), 1);
    ASSERT_TRUE(log.WaitFor("[grpc][tls] the TLS handshake with "));
    EXPECT_TRUE(d->Stop(seconds(5)));
  }
  const std::string shown = ConfigToJson(*Config()).dump();
  EXPECT_NE(shown.find("\"enabled\":true"), std::string::npos) << shown;
  std::ifstream key_file(client.key);
  std::string key_line;
  std::getline(key_file, key_line);  // the PEM header
  std::string key_body;
  std::getline(key_file, key_body);
  ASSERT_GT(key_body.size(), 20u);
  for (const std::string& secret : {std::string("PRIVATE KEY"), key_body, std::string("BEGIN CERTIFICATE")}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.Count(secret), 0u) << secret;
  }
}

}  // namespace
}  // namespace vigil
