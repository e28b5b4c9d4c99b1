#pragma once
// What the heartbeat tests share: ZooKeeper on loopback for the whole program, and per
// test the reference heartbeat server registered in it, the configuration, and the
// agent's delivery half, whose name service finds the server and whose heartbeat pool the
// client under test uses.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "agent/delivery.h"
#include "heartbeat/heartbeat_calls.h"
#include "support/delivery_with_pool.h"
#include "support/heartbeat_server.h"
#include "support/sample_config.h"
#include "support/zk_server.h"

namespace vigil::test_support {

class HbsTestEnv : public ::testing::Test {
 protected:
  static constexpr const char* kIp = "10.1.2.3";
  static constexpr const char* kNs = "/hbs-test/heartbeat";

  static void SetUpTestSuite() {
    zk_ = new ZkServer();
    zk_->Start();
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }

  // The server (with `answers`), then the configuration, then the client whose name
  // service has found the server.
  void StartAll(const nlohmann::json& answers = nlohmann::json::object(), int64_t timeout = 5,
                int64_t alive_interval = 60) {
    HeartbeatServer::Options o;
    o.answers = answers;
    o.zk = zk_->ConnectString();
    o.ns = kNs;
    server_ = std::make_unique<HeartbeatServer>(o);
    Configure(timeout, alive_interval);
    DeliveryOptions d;
    d.token = "0123456789";
    d.pace_resends = false;  // re-sends at the random pauses alone, as the tests time them
    d.names.refresh_period = std::chrono::hours(1);
    d.names.retry_pause = std::chrono::milliseconds(10);
    delivery_ = std::make_unique<DeliveryWithPool>(d);
    delivery_->StartNames(*delivery_->timers);
    client_ = std::make_unique<HeartbeatClient>(delivery_->hbs_pool(), counters_, clock_);
  }
  void Configure(int64_t timeout, int64_t alive_interval) {
    auto doc = SampleConfigJson();
    doc["ip"] = kIp;
    doc["zk"] = zk_->ConnectString();
    doc["heartbeat"]["ns"] = kNs;
    doc["heartbeat"]["timeout"] = timeout;
    doc["heartbeat"]["alive_interval"] = alive_interval;
    doc["transfer"]["ns"] = "/hbs-test/transfer";
    doc["transfer"]["gray"] = "";
    UseConfig(doc);
  }

  static bool IsUuid4(const std::string& s) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
  }

  static ZkServer* zk_;
  ManualClock clock_;
  HbsCounters counters_;
  std::unique_ptr<HeartbeatServer> server_;
  std::unique_ptr<DeliveryWithPool> delivery_;
  std::unique_ptr<HeartbeatClient> client_;
};

inline ZkServer* HbsTestEnv::zk_ = nullptr;

}  // namespace vigil::test_support
