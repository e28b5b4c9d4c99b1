#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "delivery/spool_resender.h"
#include "delivery/spool_writer.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "rpc/name_container_source.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
#include "support/scripted_random.h"
#include "support/stop_logger_at_exit.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/transfer_server.h"
#include "support/wait.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TransferServer;

constexpr const char* kSpoolTestToken = "5550001234";

Batch MakeBatch(const std::string& metric, int n, int first = 0) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto* m = b.add_metricvalues();
    m->set_metric(metric);
    m->set_endpoint("10.1.2.3");
    m->set_value(first + i);
    m->set_timestamp(1700000000);
    m->set_metrictype("gauge");
    m->set_frequency(10);
  }
  return b;
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string JsonLine(const std::string& metric, double v) {
  MetricValue m;
  m.set_metric(metric);
  m.set_endpoint("10.1.2.3");
  m.set_value(v);
  m.set_timestamp(1700000000);
  m.set_metrictype("gauge");
  return *MetricValueJson(m);
}

// Writes a spool file of `lines` (each followed by a line feed).
fs::path WriteSpool(const fs::path& dir, int64_t name, const std::vector<std::string>& lines) {
  fs::create_directories(dir);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  fs::path p = dir / std::to_string(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(60, 86400); }
  void Configure(int64_t split, int64_t retention, const std::string& gray = "/vigil/gray") {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.1.2.3";
    doc["transfer"]["addr"] = server_.addr();
    doc["transfer"]["gray"] = gray;
    doc["transfer"]["timeout"] = 5;
    doc["resend"]["enabled"] = true;
    doc["resend"]["splittime"] = split;
    doc["resend"]["retentiontime"] = retention;
    doc["resend"]["datadir"] = main_.string();
    doc["resend"]["datadirgray"] = gray_.string();
    test_support::UseConfig(doc);
  }
  int64_t Now() const { return UnixSeconds(clock_); }

  TempDir tmp_;
  fs::path main_ = tmp_.path() / "spool" / "main";
  fs::path gray_ = tmp_.path() / "spool" / "gray";
  TransferServer server_{[] {
    TransferServer::Options o;
    o.token = kSpoolTestToken;
    return o;
  }()};
  ManualClock clock_;
  test_support::ScriptedRandom random_;
  FileStates states_{clock_};
  SpoolCounters spool_;
  TransferCounters counters_;
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
  TransferClient client_{pool_, source_, kSpoolTestToken, counters_};
  SpoolWriter writer_{states_, clock_};
  SpoolResender resender_{client_, states_, spool_, counters_, clock_, random_};
};

TEST_F(SpoolTest, BatchesGoToFilesNamedByTheirStartSecondAndSplitBySplitTime) {
  const int64_t t0 = Now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("m" + std::to_string(i), 2)));
    clock_.Advance(seconds(20));
  }
  // 0..60 s in the first file, 80..140 in the second, 160..180 in the third.
  EXPECT_EQ(Names(main_),
            (std::vector<std::string>{std::to_string(t0), std::to_string(t0 + 80), std::to_string(t0 + 160)}));
  EXPECT_EQ(writer_.storeTimeStamp(), t0 + 160);
  auto lines = Lines(main_ / std::to_string(t0 + 80));
  ASSERT_EQ(lines.size(), 8u);
  MetricValue m;
  ASSERT_TRUE(ParseMetricValueJson(lines[0], m).ok());
  EXPECT_EQ(m.metric(), "m4");
  struct stat st {};
  ASSERT_EQ(::stat((main_ / std::to_string(t0)).c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, kSpoolFileMode & ~mask);
  // None of them is a re-send candidate before it is more than 60 seconds old.
  EXPECT_EQ(resender_.getFileNameArr(t0 + 140, main_.string()), (std::vector<int64_t>{t0}));
}

TEST_F(SpoolTest, ANewProcessContinuesTheNewestYoungFile) {
  WriteSpool(main_, Now() - 30, {JsonLine("old", 1)});
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("new", 2)));
  EXPECT_EQ(Names(main_), (std::vector<std::string>{std::to_string(Now() - 30)}));
  EXPECT_EQ(Lines(main_ / std::to_string(Now() - 30)).size(), 3u);
  EXPECT_EQ(writer_.storeTimeStamp(), 0);
}

TEST_F(SpoolTest, ForeignEntriesAreReportedAndLeftAlone) {
  fs::create_directories(main_);
  std::ofstream(main_ / "notes.txt") << "keep me";
  LogCapture log;
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("m", 1)));
  EXPECT_EQ(Names(main_), (std::vector<std::string>{std::to_string(Now()), "notes.txt"}));
  EXPECT_EQ(resender_.getFileNameArr(Now() + 61, main_.string()), (std::vector<int64_t>{Now()}));
  EXPECT_EQ(ReadFile(main_ / "notes.txt"), "keep me");
  EXPECT_TRUE(log.WaitFor("[cache][getFileNameArr] Invalid file Name: notes.txt, err: strconv.ParseInt"));
  EXPECT_GE(log.Count("[cache][getDataFileName] Invalid file Name: notes.txt"), 1u);
}

TEST_F(SpoolTest, AFileNamedMoreThanADayAheadIsNeverContinued) {
  const int64_t future = Now() + 2 * kMaxSpoolNameAhead;
  const fs::path p = WriteSpool(main_, future, {JsonLine("future", 1)});
  LogCapture log;
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("m", 1)));
  clock_.Advance(seconds(61));  // the next batch names a file again
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("m", 1)));
  EXPECT_EQ(Names(main_),
            (std::vector<std::string>{std::to_string(Now() - 61), std::to_string(Now()), std::to_string(future)}));
  EXPECT_EQ(Lines(p), (std::vector<std::string>{JsonLine("future", 1)}));
  const std::string line = "[cache][getDataFileName] Skip file " + std::to_string(future) +
                           ", err: named more than 86400 seconds ahead of now";
  ASSERT_TRUE(log.WaitFor(line));
  EXPECT_EQ(log.Count(line), 1u);
}

TEST_F(SpoolTest, ABatchWithNoFileToGoToIsHeldAndWrittenFirstLater) {
  // The spool directory cannot be created: a file stands where its parent should be.
  tmp_.Write("spool", "not a directory");
  EXPECT_FALSE(writer_.startToStore(main_.string(), MakeBatch("first", 3)));
  EXPECT_FALSE(writer_.startToStore(main_.string(), MakeBatch("second", 2)));
  EXPECT_EQ(writer_.HeldSamples(main_.string()), 5);
  EXPECT_EQ(writer_.storeTimeStamp(), 0);

  fs::remove(tmp_.path() / "spool");
  clock_.Advance(seconds(5));
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("third", 1)));
  EXPECT_EQ(writer_.HeldSamples(main_.string()), 0);
  auto names = Names(main_);
  ASSERT_EQ(names, (std::vector<std::string>{std::to_string(Now())}));  // a fresh file, not an old name
  std::vector<std::string> metrics;
  for (const auto& l : Lines(main_ / names[0])) {
    MetricValue m;
    ASSERT_TRUE(ParseMetricValueJson(l, m).ok()) << l;
    metrics.push_back(m.metric());
  }
  EXPECT_EQ(metrics, (std::vector<std::string>{"first", "first", "first", "second", "second", "third"}));
}

TEST_F(SpoolTest, AValueWithoutJsonFormLeavesAnEmptyLine) {
  Batch b = MakeBatch("m", 3);
  b.mutable_metricvalues(1)->set_value(std::nan(""));
  ASSERT_TRUE(writer_.startToStore(main_.string(), b));
  auto lines = Lines(main_ / std::to_string(Now()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "");
}

TEST_F(SpoolTest, CandidatesByAgeMarkAndRetention) {
  Configure(60, 3600);
  const int64_t now = Now();
  WriteSpool(main_, now - 3601, {JsonLine("expired", 1)});
  WriteSpool(main_, now - 61, {JsonLine("due", 1)});
  WriteSpool(main_, now - 60, {JsonLine("young", 1)});
  WriteSpool(main_, now - 200, {JsonLine("writing", 1)});
  WriteSpool(main_, now - 100, {JsonLine("due2", 1)});
  states_.ModifyFileState(std::to_string(now - 200), true);
  EXPECT_EQ(resender_.getFileNameArr(now, main_.string()), (std::vector<int64_t>{now - 100, now - 61}));
  EXPECT_FALSE(fs::exists(main_ / std::to_string(now - 3601)));  // deleted unsent
  // A mark left by a writer that died expires after an hour.
  clock_.Advance(std::chrono::minutes(61));
  EXPECT_EQ(resender_.getFileNameArr(now, main_.string()).size(), 3u);
  EXPECT_TRUE(resender_.getFileNameArr(now, (tmp_.path() / "absent").string()).empty());
}

// Once delivery works again the writer closes what it wrote: those files are candidates
// at once, a pass is due now, and the writer never appends to them again, even within
// the second a closed file is named by.
TEST_F(SpoolTest, ClosedFilesAreCandidatesAtOnceAndNeverWrittenAgain) {
  const int64_t t0 = Now();
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("outage", 2)));
  EXPECT_TRUE(resender_.getFileNameArr(t0, main_.string()).empty());
  writer_.CloseWritten();
  EXPECT_EQ(resender_.getFileNameArr(t0, main_.string()), (std::vector<int64_t>{t0}));
  EXPECT_EQ(resender_.NextPassDue(clock_.Now(), main_.string()), clock_.Now());

  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("later", 1)));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("later", 1)));
  EXPECT_EQ(Names(main_), (std::vector<std::string>{std::to_string(t0), std::to_string(t0 + 1)}));
  EXPECT_EQ(Lines(main_ / std::to_string(t0)).size(), 2u);
  EXPECT_EQ(Lines(main_ / std::to_string(t0 + 1)).size(), 2u);
  // The new file rests until its split time, as any file does.
  EXPECT_EQ(resender_.getFileNameArr(Now(), main_.string()), (std::vector<int64_t>{t0}));
  ASSERT_TRUE(resender_.ReadThroughBuff((main_ / std::to_string(t0)).string()));
  ASSERT_TRUE(server_.WaitForSamples(2));
}

TEST_F(SpoolTest, AFileOf2500LinesGoesAsChunksOf1000_1000_500AndIsRemoved) {
  std::vector<std::string> lines;
  lines.reserve(2500);
  for (int i = 0; i < 2500; ++i) lines.push_back(JsonLine("bulk", i));
  fs::path p = WriteSpool(main_, Now() - 100, lines);
  ASSERT_TRUE(resender_.ReadThroughBuff(p.string()));
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(server_.WaitForSamples(2500));
  std::vector<std::string> order;
  std::map<std::string, int> perSession;
  std::set<double> values;
  for (const auto& r : server_.Received()) {
    if (!perSession.count(r.sessionId)) order.push_back(r.sessionId);
    ++perSession[r.sessionId];
    values.insert(r.sample.value());
    EXPECT_TRUE(r.tokenOk);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(perSession[order[0]], 1000);
  EXPECT_EQ(perSession[order[1]], 1000);
  EXPECT_EQ(perSession[order[2]], 500);
  EXPECT_EQ(values.size(), 2500u);
  EXPECT_EQ(spool_.UnmarshalFailedNum.load(), 0);
}

TEST_F(SpoolTest, UndecodableLinesAreCountedAndTheRestStillGoes) {
  LogCapture log;
  fs::path p = WriteSpool(
      main_, Now() - 100,
      {JsonLine("a", 1), "{not json", JsonLine("a", 2), "{\"Metric\":\"x\",\"Timestamp\":1.5}", JsonLine("a", 3)});
  ASSERT_TRUE(resender_.ReadThroughBuff(p.string()));
  ASSERT_TRUE(server_.WaitForSamples(3));
  EXPECT_EQ(server_.Received().size(), 3u);
  EXPECT_EQ(spool_.UnmarshalFailedNum.load(), 2);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(log.WaitFor("[receiver][ReadThroughBuff] unmarshal failed, content: {not json, err="));
}

TEST_F(SpoolTest, ATornLastLineStaysALineOfItsOwn) {
  // A crash in the middle of a write left half a sample at the end of the file.
  const int64_t name = Now() - 10;
  std::string torn = JsonLine("before", 1) + "\n" + JsonLine("torn", 2).substr(0, 20);
  fs::create_directories(main_);
  std::ofstream(main_ / std::to_string(name), std::ios::binary) << torn;
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("after", 3)));
  auto lines = Lines(main_ / std::to_string(name));
  ASSERT_EQ(lines.size(), 5u) << ReadFile(main_ / std::to_string(name));
  EXPECT_EQ(lines[1], JsonLine("torn", 2).substr(0, 20));

  ASSERT_TRUE(resender_.ReadThroughBuff((main_ / std::to_string(name)).string()));
  ASSERT_TRUE(server_.WaitForSamples(4));
  std::multiset<std::string> metrics;
  for (const auto& r : server_.Received()) metrics.insert(r.sample.metric());
  EXPECT_EQ(metrics, (std::multiset<std::string>{"before", "after", "after", "after"}));
  EXPECT_EQ(spool_.UnmarshalFailedNum.load(), 1);
}

TEST_F(SpoolTest, EmptyFilesAreDeliveredAtOnceAndRemoved) {
  fs::path empty = WriteSpool(main_, Now() - 100, {});
  fs::path blank = WriteSpool(main_, Now() - 90, {"", ""});
  ASSERT_TRUE(resender_.ReadThroughBuff(empty.string()));
  ASSERT_TRUE(resender_.ReadThroughBuff(blank.string()));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(blank));
  EXPECT_EQ(spool_.UnmarshalFailedNum.load(), 2);
  EXPECT_EQ(counters_.TransferSuccessNum.load(), 0);
}

TEST_F(SpoolTest, FilesUnderAGrayPathGoToTheGrayServers) {
  TransferServer gray{[] {
    TransferServer::Options o;
    o.token = kSpoolTestToken;
    return o;
  }()};
  NameNodeContent n;
  n.set_ip("127.0.0.1");
  n.set_port(static_cast<uint32_t>(gray.port()));
  names_.SetNameBatch("transfergray", {"/vigil/gray/a"}, {n});
  fs::path p = WriteSpool(gray_, Now() - 100, {JsonLine("g", 1), JsonLine("g", 2)});
  ASSERT_TRUE(resender_.ReadThroughBuff(p.string()));
  ASSERT_TRUE(gray.WaitForSamples(2));
  EXPECT_TRUE(server_.Received().empty());

  // A main directory whose path contains "gray" sends to the gray servers too.
  fs::path odd = WriteSpool(tmp_.path() / "grayzone", Now() - 100, {JsonLine("g", 3)});
  ASSERT_TRUE(resender_.ReadThroughBuff(odd.string()));
  ASSERT_TRUE(gray.WaitForSamples(3));
  EXPECT_TRUE(server_.Received().empty());
}

TEST_F(SpoolTest, ANewerFileInterruptsThePersistentSendAndGoesFirst) {
  Configure(0, 86400);
  server_.SetFailing(true);
  const int64_t now = Now();
  WriteSpool(main_, now - 100, {JsonLine("older", 1), JsonLine("older", 2)});
  std::thread pass([&] { resender_.ResendPass(main_.string()); });
  // The first file is retried while it is still the newest candidate.
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (counters_.TransferRetryNum.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(spool_.LatestFileName.load(), now - 100);
  WriteSpool(main_, now - 50, {JsonLine("newer", 1)});
  pass.join();  // gave up on the older file as soon as the newer one was there
  EXPECT_TRUE(fs::exists(main_ / std::to_string(now - 100)));

  server_.SetFailing(false);
  resender_.ResendPass(main_.string());
  EXPECT_EQ(spool_.LatestFileName.load(), now - 50);
  EXPECT_TRUE(Names(main_).empty());
  ASSERT_TRUE(server_.WaitForSamples(3));
  auto got = server_.Received();
  EXPECT_EQ(got[0].sample.metric(), "newer");
  EXPECT_EQ(got[1].sample.metric(), "older");
}

// An entry named like a newer spool file that cannot be opened is skipped, reported once,
// and does not keep the older files from going out.
TEST_F(SpoolTest, AnUnopenableNewerEntryDoesNotHoldBackOlderFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  Configure(0, 86400);
  int64_t age = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const int64_t now = Now();
    WriteSpool(main_, now - 100, {JsonLine("older", 1), JsonLine("older", 2)});
    const fs::path blocker = main_ / std::to_string(now - age++);
    c.plant(blocker);
    const size_t before = server_.Received().size();
    resender_.ResendPass(main_.string());
    resender_.ResendPass(main_.string());
    EXPECT_EQ(server_.Received().size(), before + 2);
    EXPECT_EQ(Names(main_), (std::vector<std::string>{blocker.filename().string()}));
    EXPECT_TRUE(test_support::Eventually(
        [&] { return log.Count("[cache][getFileNameArr] Skip file " + blocker.filename().string()) == 1u; }));
    fs::remove_all(blocker);
  }
}

TEST_F(SpoolTest, RetentionDeletesOldFilesUnsentWhileTheServersAreDown) {
  Configure(60, 600);
  server_.SetFailing(true);
  fs::path old = WriteSpool(main_, Now() - 601, {JsonLine("lost", 1)});
  resender_.ResendPass(main_.string());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(counters_.TransferRetryNum.load(), 0);  // nothing was tried
}

// The re-send task lists its directory again only when a file can have fallen due, when
// the writer has started a file, or after the safety scan: not every second. A file the
// writer starts is re-sent as soon as it is older than the split time.
TEST_F(SpoolTest, TheResendTaskSleepsUntilAFileFallsDueOrTheWriterStartsOne) {
  Configure(30, 86400);  // a split time below the safety scan's minute
  fs::create_directories(main_);
  std::ofstream(main_ / "notes.txt") << "keep me";  // every listing of a pass reports it
  const std::string listed = "[cache][getFileNameArr] Invalid file Name: notes.txt";
  LogCapture log;
  std::thread task([&] { resender_.FillPointTimmer(main_.string()); });
  auto step = [&](Duration d) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  };
  step(seconds(1));
  ASSERT_TRUE(log.WaitFor(listed));
  for (int i = 0; i < 30; ++i) step(seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log.Count(listed), 1u);  // one pass in 31 seconds

  // The writer starts a file: the task lists again at once, then waits for the file to
  // be older than the split time.
  const int64_t started = Now();
  ASSERT_TRUE(writer_.startToStore(main_.string(), MakeBatch("late", 2)));
  ASSERT_TRUE(test_support::Eventually([&] { return log.Count(listed) == 2u; }));
  while (Now() < started + 30) step(seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log.Count(listed), 2u);
  EXPECT_TRUE(server_.Received().empty());
  step(seconds(1));
  ASSERT_TRUE(server_.WaitForSamples(2));
  ASSERT_TRUE(test_support::Eventually([&] { return Names(main_) == std::vector<std::string>{"notes.txt"}; }));

  // Nothing can fall due: the safety scan lists again a minute after the last pass. The
  // logger writes from a task of its own, so counts that must grow are waited for.
  ASSERT_TRUE(test_support::Eventually([&] { return log.Count(listed) == 3u; }));
  const int64_t last_pass = started + 31;
  while (Now() < last_pass + 59) step(seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log.Count(listed), 3u);
  step(seconds(1));
  EXPECT_TRUE(test_support::Eventually([&] { return log.Count(listed) == 4u; }));
  resender_.Stop();
  task.join();
}

// kill -9 in the middle of spooling: every batch the writer reported as stored is re-sent
// after the restart; at most the one line being written is torn.
TEST(SpoolCrash, KillNineWhileSpoolingLosesNothingThatWasStored) {
  TempDir dir;
  const std::string spool = (dir.path() / "main").string();
  test_support::Subprocess child({"/proc/self/exe", "--gtest_filter=SpoolCrashChild.*"}, "",
                                 {"VIGIL_SPOOL_CHILD_DIR=" + spool});
  ASSERT_TRUE(child.WaitForOutput("stored 40\n", seconds(60))) << child.Stdout() << child.Stderr();
  child.Signal(SIGKILL);
  ASSERT_EQ(child.Wait(), 128 + SIGKILL);
  std::string out = child.Stdout();
  size_t p = out.rfind("stored ");
  int last = std::stoi(out.substr(p + 7));

  TransferServer server;
  auto doc = test_support::SampleConfigJson();
  doc["transfer"]["addr"] = server.addr();
  doc["transfer"]["timeout"] = 5;
  doc["resend"]["splittime"] = 0;
  doc["resend"]["retentiontime"] = 86400;
  doc["resend"]["datadir"] = spool;
  test_support::UseConfig(doc);
  NameContainer names;
  NameContainerSource source(names);
  GrpcCache pool(source);
  TransferCounters counters;
  TransferClient client(pool, source, "", counters);
  ManualClock clock(std::chrono::system_clock::now() + seconds(10));
  test_support::ScriptedRandom random;
  FileStates states(clock);  // the dead writer's marks died with it
  SpoolCounters spoolCounters;
  SpoolResender resender(client, states, spoolCounters, counters, clock, random);
  resender.ResendPass(spool);
  EXPECT_TRUE(Names(spool).empty());

  std::set<std::pair<std::string, double>> got;
  for (const auto& r : server.Received()) got.insert({r.sample.metric(), r.sample.value()});
  for (int i = 0; i <= last; ++i) {
    for (int j = 0; j < 100; ++j) {
      ASSERT_TRUE(got.count({"crash." + std::to_string(i), j})) << i << " " << j;
    }
  }
  EXPECT_LE(spoolCounters.UnmarshalFailedNum.load(), 1);
}

// The writer killed by the test above: stores batches of 100 samples forever and reports
// each one once startToStore has returned.
TEST(SpoolCrashChild, StoreForever) {
  const char* dir = std::getenv("VIGIL_SPOOL_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of SpoolCrash";
  auto doc = test_support::SampleConfigJson();
  doc["resend"]["splittime"] = 1;
  doc["resend"]["datadir"] = dir;
  test_support::UseConfig(doc);
  FileStates states;
  SpoolWriter writer(states);
  for (int i = 0;; ++i) {
    ASSERT_TRUE(writer.startToStore(dir, MakeBatch("crash." + std::to_string(i), 100)));
    std::printf("stored %d\n", i);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace vigil
