// The configuration in force: a reload takes exactly the reloadable keys, keeps the
// address the agent learned when the file gives none, and no change ever writes into a
// record a reader holds.
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "http/config_json.h"
#include "support/sample_config.h"

namespace vigil {
namespace {

using J = nlohmann::ordered_json;

ConfigPtr ParseValid(const J& doc) {
  std::string err;
  ConfigPtr cfg = ParseConfig(doc.dump(), err);
  EXPECT_TRUE(cfg) << err;
  return cfg;
}

// Every leaf of `j` given another value of its type.
void ChangeEveryLeaf(J& j) {
  for (auto& [key, v] : j.items()) {
    if (v.is_object()) {
      ChangeEveryLeaf(v);
    } else if (v.is_string()) {
      v = v.get<std::string>() + "-new";
    } else if (v.is_boolean()) {
      v = !v.get<bool>();
    } else if (v.is_number_integer()) {
      v = v.get<int64_t>() + 7;
    } else if (v.is_number_float()) {
      v = v.get<double>() + 0.5;
    } else if (v.is_array()) {
      v.push_back("new");
    }
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Reloadable(const std::string& path) {
  for (const std::string& key : ReloadableKeys()) {
    if (path == key || path.rfind(key + ".", 0) == 0) return true;
  }
  return false;
}

// Walks the written record: every leaf is the file's when its key is reloadable, the
// start's otherwise.
void ExpectLeaves(const J& in_force, const J& started, const J& file, const std::string& prefix, int& leaves) {
  for (auto it = in_force.begin(); it != in_force.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      ExpectLeaves(*it, started.at(it.key()), file.at(it.key()), path, leaves);
      continue;
    }
    ++leaves;
    EXPECT_EQ(*it, Reloadable(path) ? file.at(it.key()) : started.at(it.key())) << path;
  }
}

TEST(RuntimeConfig, AReloadTakesExactlyTheReloadableKeys) {
  J start_doc = test_support::SampleConfigJson();
  start_doc["klog"]["path"] = "/var/log/kern.log";
  J file_doc = start_doc;
  ChangeEveryLeaf(file_doc);
  file_doc["ip"] = "10.9.9.9";
  ASSERT_NE(file_doc["package"]["queuelen"], start_doc["package"]["queuelen"]);

  RuntimeConfig config(ParseValid(start_doc));
  config.Change([](GlobalConfig& c) { c.transfer.ns = "/debug/override"; });
  EXPECT_EQ(config.Reload(*ParseValid(file_doc)), "");

  const J started = ConfigToJson(*ParseValid(start_doc));
  const J file = ConfigToJson(*ParseValid(file_doc));
  int leaves = 0;
  ExpectLeaves(ConfigToJson(*config.Current()), started, file, "", leaves);
  EXPECT_GT(leaves, 50);
  // The /debug override ends with the reload: transfer.ns is the start's again.
  EXPECT_EQ(config.Current()->transfer.ns, start_doc["transfer"]["ns"]);
}

TEST(RuntimeConfig, TheReloadableKeysAreThoseAReloadCanSafelyChange) {
  struct Case {
    const char* key;
    bool reloadable;
  } cases[] = {
      {"ip", true},
      {"zk", true},
      {"Plugin.dir", true},
      {"transfer.gray", true},
      {"transfer.timeout", true},
      {"package.size", true},
      {"resend.datadir", true},
      {"collector.filesys.mountPoint.whitelist", true},
      {"log.loglevel", true},
      {"interval.net", true},
      // Read once at start: queues, periods copied into the groups, listeners, limits.
      {"package.queuelen", false},
      {"package.frequency", false},
      {"interval.cpu", false},
      {"transfer.enabled", false},
      {"transfer.ns", false},
      {"heartbeat.alive_interval", false},
      {"heartbeat.interval", false},
      {"http.listen_port", false},
      {"limit.memory", false},
      {"klog.path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Reloadable(c.key), c.reloadable) << c.key;
}

TEST(RuntimeConfig, AFileWithoutAnAddressKeepsTheLearnedOne) {
  J doc = test_support::SampleConfigJson();
  doc["ip"] = "";
  RuntimeConfig config(ParseValid(doc));
  // Nothing learned yet: the file's (empty) address stands.
  EXPECT_EQ(config.Reload(*ParseValid(doc)), "");
  EXPECT_EQ(config.Current()->ip, "");

  config.SetLearnedIp("10.1.2.3");
  EXPECT_EQ(config.Current()->ip, "10.1.2.3");
  struct Case {
    const char* file_ip;
    const char* in_force;
    bool noted;
  } cases[] = {
      {"", "10.1.2.3", true},
      {"not an address", "10.1.2.3", true},
      {"10.4.4.4", "10.4.4.4", false},
      // The learned address outlives a file that named one.
      {"", "10.1.2.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_ip);
    doc["ip"] = c.file_ip;
    const std::string note = config.Reload(*ParseValid(doc));
    EXPECT_EQ(config.Current()->ip, c.in_force);
    if (c.noted) {
      EXPECT_EQ(note, "the file gives no ip, keeping the learned address 10.1.2.3");
    } else {
      EXPECT_EQ(note, "");
    }
  }
  // A start forgets it.
  config.Reset(ParseValid(doc));
  EXPECT_EQ(config.Current()->ip, "");
}

TEST(RuntimeConfig, ChangesPublishNewRecordsAndLoseNoneToAnother) {
  RuntimeConfig config(ParseValid(test_support::SampleConfigJson()));
  const ConfigPtr held = config.Current();
  const int64_t size = held->package.size;
  constexpr int kChanges = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      ConfigPtr now = config.Current();
      // Both counters move one step at a time from their start: never a torn record.
      ASSERT_GE(now->package.size, size);
      ASSERT_GE(now->http.idle_timeout, 0);
    }
  });
  std::thread a([&] {
    for (int i = 0; i < kChanges; ++i) config.Change([](GlobalConfig& c) { ++c.package.size; });
  });
  std::thread b([&] {
    for (int i = 0; i < kChanges; ++i) config.Change([](GlobalConfig& c) { ++c.http.idle_timeout; });
  });
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(config.Current()->package.size, size + kChanges);
  EXPECT_EQ(config.Current()->http.idle_timeout, held->http.idle_timeout + kChanges);
  EXPECT_EQ(held->package.size, size) << "a record a reader holds never changes";
}

// A fall-back is settled once: a record that needs it is replaced, one that does not is
// left as it is (the same record), and a reload that brings a zero brings the fall-back
// back at the next settle.
TEST(RuntimeConfig, SettleReplacesOnlyARecordThatNeedsTheFallBack) {
  auto needed = [](const GlobalConfig& c) { return c.interval.net <= 0; };
  auto change = [](GlobalConfig& c) { c.interval.net = 60; };
  J doc = test_support::SampleConfigJson();
  for (int64_t net : {0, -3, 15}) {
    SCOPED_TRACE(net);
    doc["interval"]["net"] = net;
    RuntimeConfig config(ParseValid(doc));
    const ConfigPtr before = config.Current();
    const ConfigPtr settled = config.Settle(needed, change);
    EXPECT_EQ(settled, config.Current());
    EXPECT_EQ(settled->interval.net, net > 0 ? net : 60);
    EXPECT_EQ(settled == before, net > 0) << "a record that needs nothing is not copied";
    EXPECT_EQ(before->interval.net, net) << "a published record is never written";
    EXPECT_EQ(config.Settle(needed, change), settled) << "settled once";
    (void)config.Reload(*ParseValid(doc));
    EXPECT_EQ(config.Settle(needed, change)->interval.net, net > 0 ? net : 60);
  }
}

// The README's list of what a reload changes is the table's.
TEST(RuntimeConfig, TheReadmeListsTheReloadableKeys) {
  std::ifstream in(std::string(VIGIL_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string lead = "A reload (the `/api/reload` route) changes exactly these keys:";
  const size_t at = readme.find(lead);
  ASSERT_NE(at, std::string::npos) << "README lost the list of reloadable keys";
  const size_t end = readme.find("\n\n", at);
  const std::string para = readme.substr(at + lead.size(), end - at - lead.size());
  const size_t stop = para.find(';');  // the rest of the sentence names other things
  std::set<std::string> listed, table;
  static const std::regex key("`([A-Za-z_.]+)`");
  const std::string keys = para.substr(0, stop);
  for (std::sregex_iterator it(keys.begin(), keys.end(), key), e; it != e; ++it) listed.insert(Lower((*it)[1]));
  for (const std::string& k : ReloadableKeys()) table.insert(Lower(k));
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace vigil
