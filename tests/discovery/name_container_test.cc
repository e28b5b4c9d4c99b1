/*
 * Feeds an in-memory map from short names to server records through SetNameBatch, and reads it
 * back one record at a time or as a whole list. Each test builds its own container, so none
 * depends on entries left by another. Status messages are compared whole, which pins their
 * wording. The last test covers the step that turns a configuration into the table of short names
 * and paths.
 */
#include "discovery/name_container.h"

#include <gtest/gtest.h>

#include <set>

#include "discovery/name_service.h"
#include "support/log_capture.h"

namespace vigil {
namespace {

NameNodeContent Rec(const std::string& ip, uint32_t port) {
  NameNodeContent r;
  r.set_ip(ip);
  r.set_port(port);
  return r;
}

TEST(NameContainer, LookupErrors) {
  NameContainer c;
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto* get : {+[](NameContainer& c) { return c.GetName("transferns").status(); },
                    +[](NameContainer& c) { return c.GetNameBatch("transferns").status(); }}) {
    EXPECT_EQ(get(c).message(), "shortname to zk node empty");
  }
  // Setting empty lists still creates the entry, so the error now speaks of length and no longer
  // of a missing name.
  c.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(c.GetName("transferns").status().message(), "shortname length to zk node empty");
  EXPECT_EQ(c.GetNameBatch("transferns").status().message(), "shortname length to zk node empty");

  // GetInstance gives back an empty optional without a reason; the reason goes to the log, so the
  // capture has to exist before the call.
  test_support::LogCapture log;
  EXPECT_FALSE(c.GetInstance("heartbeatns").has_value());
  EXPECT_TRUE(log.WaitFor("[ERROR]shortname to zk node empty"));

  c.SetNameBatch("heartbeatns", {""}, {Rec("10.0.0.1", 1)});
  EXPECT_EQ(c.GetName("heartbeatns").status().message(), "no full name");
  EXPECT_TRUE(log.WaitFor("[ERROR][name_container]no full name for short name heartbeatns"));
}

TEST(NameContainer, SetNameBatchReplacesTheList) {
  NameContainer c;
  c.SetNameBatch("transferns", {"/s/a", "/s/b"}, {Rec("10.0.0.1", 8433), Rec("10.0.0.2", 8433)});
  auto batch = c.GetNameBatch("transferns");
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].ip(), "10.0.0.1");
  EXPECT_EQ((*batch)[1].ip(), "10.0.0.2");

  c.SetNameBatch("transferns", {"/s/c"}, {Rec("10.0.0.3", 9000)});
  batch = c.GetNameBatch("transferns");
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].port(), 9000u);
  EXPECT_NE(c.Dump().find("/s/a"), std::string::npos);  // old records stay, unlisted

  // A list with no records, or records with no names, leaves no instances.
  c.SetNameBatch("transferns", {"/s/c"}, {});
  EXPECT_EQ(c.GetName("transferns").status().message(), "shortname length to zk node empty");
  // Lists of different lengths pair up as far as both go.
  c.SetNameBatch("transferns", {"/s/a", "/s/b", "/s/c"}, {Rec("10.0.0.9", 1)});
  batch = c.GetNameBatch("transferns");
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].ip(), "10.0.0.9");
}

TEST(NameContainer, GetNameChoosesAmongAllInstances) {
  NameContainer c;
  c.SetNameBatch("one", {"/one/a"}, {Rec("10.0.0.1", 80)});
  // With a single instance each draw has to return it. The repeats would expose an index that runs
  // past the list only now and then.
  for (int i = 0; i < 20; ++i) {
    auto n = c.GetName("one");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->Address(), "10.0.0.1:80");
  }
  c.SetNameBatch("three", {"/3/a", "/3/b", "/3/c"}, {Rec("10.0.0.1", 1), Rec("10.0.0.2", 2), Rec("10.0.0.3", 3)});
  std::set<std::string> seen;
  // If the draws are random and even, the chance that 300 of them miss one of three servers is
  // about 3 * (2/3)^300, far below 1e-50.
  for (int i = 0; i < 300; ++i) seen.insert(c.GetInstance("three")->Address());
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}));
}

TEST(NameTable, FromConfiguration) {
  GlobalConfig cfg;
  cfg.heartbeat.ns = "/vigil/hbs";
  cfg.transfer.ns = "/vigil/transfer";
  // Comparing the whole map also proves that an unset gray name adds no third entry.
  EXPECT_EQ(NameTableFromConfig(cfg), (NameTable{{"heartbeatns", "/vigil/hbs"}, {"transferns", "/vigil/transfer"}}));
  cfg.transfer.gray = "/vigil/gray";
  EXPECT_EQ(NameTableFromConfig(cfg).at("transfergray"), "/vigil/gray");
}

}  // namespace
}  // namespace vigil
