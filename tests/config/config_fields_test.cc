// The field tables as both of their readers see them: the loader fills every row from the
// key of that name, and "/api/config" writes every row back under the same name.
#include "config/config_fields.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config_loader.h"
#include "http/config_json.h"
#include "http/json_reply.h"
#include "support/sample_config.h"

namespace vigil {
namespace {

using J = nlohmann::ordered_json;
using test_support::SampleConfigJson;

ConfigPtr Parse(const J& doc, std::string& err) { return ParseConfig(doc.dump(), err); }

// Gives every field of `s` a value of its own: texts and numbers from the running count
// `n`, booleans alternating.
template <class S>
void FillDistinct(S& s, int& n) {
  ForEachField<S>([&](const auto& row) {
    auto& m = s.*row.member;
    using T = std::remove_cvref_t<decltype(m)>;
    ++n;
    if constexpr (ConfigSection<T>) {
      FillDistinct(m, n);
    } else if constexpr (std::is_same_v<T, std::string>) {
      m = "text" + std::to_string(n);
    } else if constexpr (std::is_same_v<T, bool>) {
      m = n % 2 == 0;
    } else if constexpr (std::is_same_v<T, double>) {
      m = n + 0.25;
    } else if constexpr (std::is_integral_v<T>) {
      m = static_cast<T>(n);
    } else {
      static_assert(std::is_same_v<T, std::vector<std::string>>, "a new field type needs a value here");
      m = {"first" + std::to_string(n), "second" + std::to_string(n)};
    }
  });
}

// Every value below `j` that is not a boolean, as JSON text.
void Leaves(const J& j, std::vector<std::string>& out) {
  if (j.is_object() || j.is_array()) {
    for (const auto& e : j) Leaves(e, out);
  } else if (!j.is_boolean()) {
    out.push_back(j.dump());
  }
}

// Checks that `written` has S's rows as its keys, in table order, at every depth.
template <class S>
void ExpectRows(const J& written, const std::string& path) {
  std::vector<std::string> rows, keys;
  ForEachField<S>([&](const auto& row) {
    rows.emplace_back(row.name);
    using T = typename std::remove_cvref_t<decltype(row)>::Value;
    if constexpr (ConfigSection<T>) {
      ASSERT_TRUE(written.contains(std::string(row.name))) << path << "." << row.name;
      ExpectRows<T>(written.at(std::string(row.name)), path + "." + std::string(row.name));
    }
  });
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, rows) << path;
}

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Paths ("/log/logdir") of every member of `doc` at every depth.
void MemberPaths(const J& doc, const std::string& prefix, std::vector<std::string>& out) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    out.push_back(prefix + "/" + it.key());
    MemberPaths(it.value(), prefix + "/" + it.key(), out);
  }
}

// Checks that every member of `file` comes back in `written` under the same name, or the
// same without regard to case ("plugin" as "Plugin"), with the same value; counts them.
void ExpectWrittenBack(const J& file, const J& written, const std::string& path, int& members) {
  if (!file.is_object()) {
    EXPECT_EQ(written, file) << path;
    return;
  }
  for (auto it = file.begin(); it != file.end(); ++it) {
    const J* match = written.contains(it.key()) ? &written.at(it.key()) : nullptr;
    for (auto w = written.begin(); w != written.end() && !match; ++w) {
      if (EqualFold(w.key(), it.key())) match = &w.value();
    }
    ASSERT_NE(match, nullptr) << path << "/" << it.key();
    ++members;
    ExpectWrittenBack(it.value(), *match, path + "/" + it.key(), members);
  }
}

// "/api/config" for the example file, as it has always been written.
constexpr const char* kExampleConfigText =
    R"({"ip":"127.0.0.1","zk":"127.0.0.1:2181","Plugin":{"dir":"./plugins/","wget":"http://127.0.0.1:1988/api/version"},)"
    R"("heartbeat":{"addr":"","ns":"/vigil/heartbeat","enabled":true,"interval":60,"timeout":5,"alive_interval":60},)"
    R"("transfer":{"addr":"","ns":"/vigil/transfer","gray":"","enabled":true,"interval":60,"timeout":5},)"
    R"("interval":{"cpu":10,"net":10,"mem":10,"load":10,"diskio":10,"agent":10},)"
    R"("log":{"logdir":"./var/log","logprefix":"agent","logsuffix":".log","logsize":50,"logtotalsize":500,)"
    R"("loglevel":"INFO","logretention":604800,"print_samples":false},)"
    R"("limit":{"cpu_disable":true,"memory_disable":true,"cpu":20.0,"memory":200},)"
    R"("collector":{"ifaceprefix":["eth","ens","enp","bond","lo"],)"
    R"("diskstats":{"deviceName":{"whitelist":["^(sd|vd|xvd|nvme)[a-z0-9]+$"],"blacklist":["^loop","^ram"]}},)"
    R"("filesys":{"fileSystem":{"whitelist":[],"blacklist":["^tmpfs$","^devtmpfs$","^overlay$","^squashfs$"]},)"
    R"("mountDevice":{"whitelist":["^/dev/"],"blacklist":[]},)"
    R"("mountPoint":{"whitelist":[],"blacklist":["^/proc","^/sys","^/run"]}}},)"
    R"("http":{"enabled":true,"listen_port":1988,"max_body_bytes":0,"max_header_bytes":0,"idle_timeout":0},)"
    R"("package":{"size":1000,"frequency":5,"queuelen":100000},)"
    R"("resend":{"enabled":true,"splittime":300,"retentiontime":86400,"datadir":"./var/spool/main",)"
    R"("datadirgray":"./var/spool/gray"},"klog":{"path":"/var/log/messages","source":"","journal_dir":""},)"
    R"("tls":{"enabled":false,"ca":"","server_name":"","cert":"","key":""}})";

TEST(ConfigFields, TheExampleFileIsWrittenAsEver) {
  std::string err;
  auto cfg = Parse(SampleConfigJson(), err);
  ASSERT_TRUE(cfg) << err;
  EXPECT_EQ(JsonText(ConfigToJson(*cfg)), kExampleConfigText);
}

TEST(ConfigFields, EveryKeyOfTheExampleFileComesBackUnderItsName) {
  const J file = SampleConfigJson();
  std::string err;
  auto cfg = Parse(file, err);
  ASSERT_TRUE(cfg) << err;
  int members = 0;
  ExpectWrittenBack(file, ConfigToJson(*cfg), "", members);
  EXPECT_EQ(members, 71);
}

TEST(ConfigFields, TheWriterListsEveryRowInTableOrder) {
  std::string err;
  auto cfg = Parse(SampleConfigJson(), err);
  ASSERT_TRUE(cfg) << err;
  ExpectRows<GlobalConfig>(ConfigToJson(*cfg), "");
}

// Each row's own value survives writing and loading again, so no two rows share a member
// and no row is read under another's name.
TEST(ConfigFields, EveryRowRoundTripsWithAValueOfItsOwn) {
  GlobalConfig c;
  int n = 0;
  FillDistinct(c, n);
  const J written = ConfigToJson(c);
  std::vector<std::string> leaves;
  Leaves(written, leaves);
  EXPECT_EQ(std::set<std::string>(leaves.begin(), leaves.end()).size(), leaves.size()) << written.dump();

  std::string err;
  auto back = ParseConfig(written.dump(), err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(ConfigToJson(*back), written);
}

TEST(ConfigFields, EveryKeyIsFoundWithoutRegardToCase) {
  const J sample = SampleConfigJson();
  std::string err;
  auto cfg = Parse(sample, err);
  ASSERT_TRUE(cfg) << err;
  const J want = ConfigToJson(*cfg);
  std::vector<std::string> paths;
  MemberPaths(sample, "", paths);
  for (const auto& path : paths) {
    J::json_pointer p(path);
    std::string upper = p.back();
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    J doc = sample;
    J value = doc.at(p);
    doc.at(p.parent_pointer()).erase(p.back());
    doc.at(p.parent_pointer())[upper] = value;
    auto got = Parse(doc, err);
    ASSERT_TRUE(got) << path << ": " << err;
    EXPECT_EQ(ConfigToJson(*got), want) << path;
  }
}

// Each member fills the field it names, in document order: of two spellings of one key,
// the later one stays, whichever is exact.
TEST(ConfigFields, TheLaterOfTwoSpellingsStays) {
  for (const J& log : {J{{"LOGDIR", "first"}, {"logdir", "second"}}, J{{"logdir", "first"}, {"LogDir", "second"}}}) {
    J doc = SampleConfigJson();
    doc["log"] = log;
    std::string err;
    auto cfg = Parse(doc, err);
    ASSERT_TRUE(cfg) << err;
    EXPECT_EQ(cfg->log.logdir, "second") << log.dump();
  }
}

TEST(ConfigFields, TopLevelSectionsAreMissedBeforeNestedOnesAndListsMayBeLeftOut) {
  struct Case {
    std::vector<std::string> erase;
    std::string error;  // empty: the file loads
  } cases[] = {
      {{"/collector/diskstats", "/http"}, "missing section \"http\""},
      {{"/collector/filesys", "/collector/diskstats"}, "missing section \"collector.diskstats\""},
      {{"/plugin"}, "missing section \"plugin\""},
      {{"/collector/diskstats/deviceName", "/collector/filesys/mountPoint"}, ""},
  };
  for (const auto& c : cases) {
    J doc = SampleConfigJson();
    for (const auto& path : c.erase) {
      J::json_pointer p(path);
      doc.at(p.parent_pointer()).erase(p.back());
    }
    std::string err;
    auto cfg = Parse(doc, err);
    EXPECT_EQ(cfg == nullptr, !c.error.empty()) << c.erase.front();
    EXPECT_EQ(err, c.error) << c.erase.front();
  }
  // A null section counts as missing.
  J doc = SampleConfigJson();
  doc["collector"]["filesys"] = nullptr;
  std::string err;
  EXPECT_FALSE(Parse(doc, err));
  EXPECT_EQ(err, "missing section \"collector.filesys\"");
}

}  // namespace
}  // namespace vigil
