/*
 * Feeds JSON documents to the configuration parser and checks either the decoded fields or the
 * exact error text. The tests start from the sample document, alter a few members and pass the
 * dumped text to ParseConfig through a small helper. Those that exercise LoadConfig write the text
 * to a temporary directory first, since LoadConfig takes a path and, on success, publishes the
 * record that Config() returns. That record is shared by the whole process, so a test loads its
 * own file before it reads the record.
 */
#include "config/config_loader.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "support/sample_config.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

using nlohmann::ordered_json;
using test_support::SampleConfigJson;
using test_support::TempDir;

// The document goes back to text because ParseConfig takes a string. A failed parse shows as a
// null result; the error text is copied out in either case and dropped when the caller passes no
// pointer.
ConfigPtr Parse(const ordered_json& doc, std::string* err_out = nullptr) {
  std::string err;
  auto cfg = ParseConfig(doc.dump(), err);
  if (err_out) *err_out = err;
  return cfg;
}

// A few members stand for each section. The expected values are those of the sample document, so
// an edit there has to be matched here.
TEST(ConfigLoader, ExampleFileFillsEverySection) {
  auto cfg = Parse(SampleConfigJson());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ip, "127.0.0.1");
  EXPECT_EQ(cfg->Plugin.dir, "./plugins/");
  EXPECT_EQ(cfg->transfer.ns, "/vigil/transfer");
  EXPECT_EQ(cfg->heartbeat.timeout, 5);
  EXPECT_EQ(cfg->interval.net, 10);
  EXPECT_EQ(cfg->log.logprefix, "agent");
  EXPECT_EQ(cfg->limit.memory, 200);
  EXPECT_EQ(cfg->collector.ifaceprefix.size(), 5u);
  EXPECT_EQ(cfg->collector.diskstats.deviceName.blacklist.size(), 2u);
  EXPECT_EQ(cfg->collector.filesys.mountPoint.blacklist.front(), "^/proc");
  EXPECT_EQ(cfg->http.listen_port, 1988);
  EXPECT_EQ(cfg->package.queuelen, 100000);
  EXPECT_EQ(cfg->resend.datadirgray, "./var/spool/gray");
}

TEST(ConfigLoader, KeysMatchExactlyThenWithoutCase) {
  auto doc = SampleConfigJson();
  // The exact key has to go first, so that the upper-case one is the only member that can fill the
  // section.
  doc.erase("plugin");
  doc["PLUGIN"] = {{"DIR", "/p/"}};
  // This replaces the whole section. LISTEN_PORT differs from the field's key only in case and is
  // taken; listenPort also lacks the underscore, so it is an unknown member and its 9 must not
  // replace 7001.
  doc["http"] = {{"LISTEN_PORT", 7001}, {"listenPort", 9}};
  doc["IP"] = "10.0.0.1";
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Plugin.dir, "/p/");
  EXPECT_EQ(cfg->http.listen_port, 7001);
  EXPECT_EQ(cfg->ip, "10.0.0.1");
}

TEST(ConfigLoader, PluginSectionIsNotFilledByItsMisspeltTag) {
  auto doc = SampleConfigJson();
  doc.erase("plugin");
  // The section's content is valid and only its name is not. It is skipped like other unknown
  // members, so the error is about the absent "plugin" and not about this key.
  doc["josn"] = {{"dir", "/p/"}};
  std::string err;
  EXPECT_FALSE(Parse(doc, &err));
  EXPECT_EQ(err, "missing section \"plugin\"");
}

TEST(ConfigLoader, UnknownMembersAreIgnoredAtEveryDepth) {
  auto doc = SampleConfigJson();
  // The unknown members differ in depth and in shape: an array at the root, a string in a section,
  // an array and an object further down. They are skipped without a type check, and known
  // neighbours such as log.logdir keep their values.
  doc["nonsense"] = {1, 2};
  doc["log"]["colour"] = "blue";
  doc["collector"]["diskstats"]["deviceName"]["greylist"] = {"x"};
  doc["collector"]["filesys"]["extra"] = {{"a", 1}};
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->log.logdir, "./var/log");
}

TEST(ConfigLoader, NullLeavesTheZeroValue) {
  auto doc = SampleConfigJson();
  // Null is accepted for a string and for an integer alike. The sample's address and its package
  // size of 1000 give way to "" and 0, with no type error.
  doc["ip"] = nullptr;
  doc["package"]["size"] = nullptr;
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ip, "");
  EXPECT_EQ(cfg->package.size, 0);
}

// One row of the wrong-type table: where to put the value, the value itself and the complete error
// text expected for it. An empty section means that the key sits at the root of the document.
struct BadValue {
  const char* section;
  const char* key;
  ordered_json value;
  const char* message;
};

class ConfigWrongTypes : public ::testing::TestWithParam<BadValue> {};

// Only one member is wrong in each run, yet the result must be null and not a record with the
// other fields filled.
TEST_P(ConfigWrongTypes, MakeTheWholeFileInvalid) {
  const auto& c = GetParam();
  auto doc = SampleConfigJson();
  // Rows such as "ip" and "log" take this branch. With "log" the string replaces a whole section,
  // which is why its message names a struct type instead of a scalar.
  if (std::string(c.section).empty()) {
    doc[c.key] = c.value;
  } else {
    doc[c.section][c.key] = c.value;
  }
  std::string err;
  EXPECT_FALSE(Parse(doc, &err));
  EXPECT_EQ(err, c.message);
}

// Messages quote an offending number but not an offending string. 3000000000 is a whole number but
// above the int32 maximum of 2147483647. 1e3 is held as a floating-point value and dumped as
// 1000.0, so it is refused for an integer field although it has no fraction.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigWrongTypes,
    ::testing::Values(
        BadValue{"package", "size", 100.5, "cannot unmarshal number 100.5 into field package.size of type int64"},
        BadValue{"package", "size", "100", "cannot unmarshal string into field package.size of type int64"},
        BadValue{"limit", "memory", 3000000000LL,
                 "cannot unmarshal number 3000000000 into field limit.memory of type int32"},
        BadValue{"http", "enabled", 1, "cannot unmarshal number 1 into field http.enabled of type bool"},
        BadValue{"", "ip", 10, "cannot unmarshal number 10 into field ip of type string"},
        BadValue{"", "log", "x", "cannot unmarshal string into field log of type LogConfig"},
        BadValue{"collector", "ifaceprefix", "eth",
                 "cannot unmarshal string into field collector.ifaceprefix of type []string"},
        BadValue{"transfer", "interval", 1e3,
                 "cannot unmarshal number 1000.0 into field transfer.interval of type int64"}));

// The CPU limit is a floating-point field, so a fraction passes here, while package.size refuses
// 100.5.
TEST(ConfigLoader, CpuLimitTakesAnyNumber) {
  auto doc = SampleConfigJson();
  doc["limit"]["cpu"] = 12.5;
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_DOUBLE_EQ(cfg->limit.cpu, 12.5);
}

TEST(ConfigLoader, MissingSectionsAreParseErrors) {
  for (const char* path : {"heartbeat", "resend", "collector/diskstats", "collector/filesys"}) {
    auto doc = SampleConfigJson();
    std::string p = path;
    // A slash marks a nested section. "collector/diskstats" is split at index 9 into "collector"
    // and "diskstats", and only the inner member is erased; a path without a slash is erased from
    // the root.
    if (auto slash = p.find('/'); slash != std::string::npos) {
      doc[p.substr(0, slash)].erase(p.substr(slash + 1));
    } else {
      doc.erase(p);
    }
    std::string err;
    EXPECT_FALSE(Parse(doc, &err)) << path;
    std::string want = p;
    // Errors name nested sections with dots, so "collector/diskstats" is expected as
    // "collector.diskstats".
    std::replace(want.begin(), want.end(), '/', '.');
    EXPECT_EQ(err, "missing section \"" + want + "\"");
  }
}

// The kernel-log section is optional: left out, null or with an empty path, the monitor
// follows its default file.
TEST(ConfigLoader, TheKlogSectionIsOptional) {
  auto doc = SampleConfigJson();
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->klog.path, "/var/log/messages");
  doc["klog"]["path"] = "/var/log/kern.log";
  cfg = Parse(doc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->klog.path, "/var/log/kern.log");
  // Each form must parse and leave the path empty. The record itself carries no default, so code
  // that reads it has to treat "" as not set.
  for (const char* form : {"absent", "null", "empty"}) {
    auto d = SampleConfigJson();
    // The std::string on one side makes the comparison look at characters; two const char pointers
    // would be compared by address.
    if (form == std::string("absent")) d.erase("klog");
    if (form == std::string("null")) d["klog"] = nullptr;
    if (form == std::string("empty")) d["klog"] = nlohmann::ordered_json::object();
    std::string err;
    cfg = Parse(d, &err);
    ASSERT_TRUE(cfg) << form << ": " << err;
    EXPECT_EQ(cfg->klog.path, "") << form;
  }
}

// klog.source names one of three sources; journal_dir is any directory.
TEST(ConfigLoader, KlogSourceIsFileJournalOrAuto) {
  TempDir dir;
  // The first four values are accepted and stored as written, so "" stays "" and does not become
  // "auto". "Journal" is refused because the match is case-sensitive.
  for (const char* source : {"", "auto", "file", "journal", "syslog", "Journal"}) {
    auto doc = SampleConfigJson();
    doc["klog"]["source"] = source;
    doc["klog"]["journal_dir"] = "/var/log/journal-of-the-host";
    const std::string path = dir.Write("cfg.json", doc.dump()).string();
    absl::Status st = LoadConfig(path, false);
    const std::string s = source;
    if (s == "syslog" || s == "Journal") {
      EXPECT_EQ(std::string(st.message()), "[ERROR][config][LoadConfig] parse config file: " + path +
                                               " fail: klog.source: \"" + s +
                                               "\" is none of \"auto\", \"file\", \"journal\"");
    } else {
      ASSERT_TRUE(st.ok()) << source << ": " << st;
      EXPECT_EQ(Config()->klog.source, s);
      EXPECT_EQ(Config()->klog.journal_dir, "/var/log/journal-of-the-host");
    }
  }
}

// Runs LoadConfig and returns what it wrote to standard error.
std::string LoadOutput(const std::string& path, bool print, absl::Status& status) {
  ::testing::internal::CaptureStderr();
  // The status leaves through the reference because the return value is the captured text.
  // GoogleTest allows one capture of standard error at a time, so do not call this while another
  // is open.
  status = LoadConfig(path, print);
  return ::testing::internal::GetCapturedStderr();
}

TEST(ConfigLoader, LoadMessages) {
  TempDir dir;
  auto good = dir.Write("cfg.json", SampleConfigJson().dump());
  // Cut off after the key, so the file exists and can be read but is not complete JSON.
  auto bad = dir.Write("bad.json", "{\"ip\": ");

  auto msg = [](const absl::Status& s) { return std::string(s.message()); };
  absl::Status st = LoadConfig("", true);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(msg(st), "[ERROR][config][LoadConfig] use -c to specify configuration file");

  std::string missing = dir.str() + "/none.json";
  st = LoadConfig(missing, true);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(msg(st), "[ERROR][config][LoadConfig] config file: " + missing +
                         " is not existent. maybe you need `mv cfg.example.json cfg.json`");

  // A directory passes the existence check and fails only when it is read, which gives a different
  // message from a missing file.
  st = LoadConfig(dir.str(), true);
  EXPECT_FALSE(st.ok());
  // rfind with position 0 is a prefix test. The reason after the prefix is not compared in full;
  // the next check only looks for the word "directory" in it.
  EXPECT_EQ(msg(st).rfind("[ERROR][config][LoadConfig] read config file: " + dir.str() + " fail: ", 0), 0u) << st;
  EXPECT_NE(msg(st).find("directory"), std::string::npos) << st;

  st = LoadConfig(bad.string(), true);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(msg(st).rfind("[ERROR][config][LoadConfig] parse config file: " + bad.string() + " fail: ", 0), 0u) << st;

  std::string out = LoadOutput(good.string(), true, st);
  EXPECT_TRUE(st.ok()) << st;
  const std::string success = "[INFO][config][LoadConfig] read config file: " + good.string() + " success\n";
  // The success line must come last, and the strict size comparison demands that something was
  // written before it when print is true.
  EXPECT_TRUE(out.size() > success.size() && out.substr(out.size() - success.size()) == success) << out;
  EXPECT_EQ(ConfigFile(), good.string());
  EXPECT_EQ(LoadOutput(good.string(), false, st), "");
  EXPECT_TRUE(st.ok()) << st;
}

// A failed load reports without writing anything itself; the caller shows the message.
TEST(ConfigLoader, FailedLoadKeepsTheCurrentRecordAndWritesNothing) {
  TempDir dir;
  auto doc = SampleConfigJson();
  auto good = dir.Write("cfg.json", doc.dump());
  doc["package"]["size"] = 1.5;
  auto bad = dir.Write("bad.json", doc.dump());
  ASSERT_TRUE(LoadConfig(good.string(), false).ok());
  auto before = Config();
  absl::Status st;
  // print is true here, so the silence comes from the failure and not from the flag.
  EXPECT_EQ(LoadOutput(bad.string(), true, st), "");
  EXPECT_EQ(std::string(st.message()), "[ERROR][config][LoadConfig] parse config file: " + bad.string() +
                                           " fail: cannot unmarshal number 1.5 into field package.size of type int64");
  // This compares pointers: the very same record is still published, not an equal copy.
  EXPECT_EQ(Config(), before);
  EXPECT_EQ(Config()->package.size, 1000);
}

// Values that decode but would lose every sample, spin a core or overflow a deadline are
// refused with the loader's line; keys with a documented fall-back keep it.
TEST(ConfigLoader, RefusesValuesThatLoseDataOrSpin) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // refusal holds only the text after "fail: "; the loop puts the common prefix and the path in
  // front of it.
  struct Case {
    const char* section;
    const char* key;
    int64_t value;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"http", "listen_port", 70000, "http.listen_port: 70000 is not a TCP port (1-65535)"},
      {"http", "listen_port", -1, "http.listen_port: -1 is not a TCP port (1-65535)"},
      {"http", "listen_port", 0, "http.listen_port: 0 is not a TCP port (1-65535)"},
      {"http", "listen_port", 65535, ""},
      {"transfer", "timeout", 0, "transfer.timeout: 0 is not a positive number of seconds"},
      {"transfer", "timeout", -5, "transfer.timeout: -5 is not a positive number of seconds"},
      {"package", "frequency", 0, "package.frequency: 0 is not a positive number of seconds"},
      {"package", "frequency", kMax, "package.frequency: 9223372036854775807 seconds is more than one year"},
      {"package", "queuelen", -1, "package.queuelen: -1 is negative"},
      {"package", "queuelen", 0, ""},  // behaves as 1
      {"resend", "retentiontime", 0, "resend.retentiontime: 0 is not a positive number of seconds"},
      {"interval", "cpu", kMax, "interval.cpu: 9223372036854775807 seconds is more than one year"},
      {"interval", "cpu", 0, ""},              // 60
      {"interval", "agent", -1, ""},           // 10
      {"transfer", "interval", 0, ""},         // 60
      {"heartbeat", "alive_interval", 0, ""},  // 60
      {"heartbeat", "interval", 31622401, "heartbeat.interval: 31622401 seconds is more than one year"},
      {"heartbeat", "interval", 31622400, ""},
      {"log", "logretention", kMax, "log.logretention: 9223372036854775807 seconds is more than one year"},
  };
  TempDir dir;
  // The rows sit on both sides of the limits: port 65535 passes and 70000 does not. One year
  // counts as 366 days of 86400 seconds, so 31622400 passes and 31622401 is refused. Each case
  // starts from a fresh sample, so an earlier bad value cannot cause a later refusal.
  for (const auto& c : cases) {
    auto doc = SampleConfigJson();
    doc[c.section][c.key] = c.value;
    const std::string path = dir.Write("cfg.json", doc.dump()).string();
    absl::Status st = LoadConfig(path, false);
    const std::string where = std::string(c.section) + "." + c.key + "=" + std::to_string(c.value);
    if (*c.refusal == 0) {
      EXPECT_TRUE(st.ok()) << where << ": " << st;
      continue;
    }
    EXPECT_FALSE(st.ok()) << where;
    EXPECT_EQ(std::string(st.message()),
              "[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + c.refusal);
  }
}

TEST(ConfigLoader, LoadingAgainStartsAnew) {
  TempDir dir;
  auto doc = SampleConfigJson();
  // The file must give no address; otherwise the last check would see the file's value and say
  // nothing about the learned one.
  doc["ip"] = "";
  auto file = dir.Write("cfg.json", doc.dump());
  ASSERT_TRUE(LoadConfig(file.string(), false).ok());
  // RuntimeConfig::Reload would keep this address for a file without one. LoadConfig must not,
  // which the second load shows.
  ProcessConfig().SetLearnedIp("10.1.2.3");
  // A load is a start (the command line's modes): nothing learned before is kept.
  ASSERT_TRUE(LoadConfig(file.string(), false).ok());
  EXPECT_EQ(Config()->ip, "");
}

}  // namespace
}  // namespace vigil
