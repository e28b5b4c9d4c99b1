/*
 * Posts JSON bodies to the push routes over real loopback HTTP and looks at three results: the
 * reply, what the transfer servers received, and what was logged or counted. The fixture wires
 * name container, pool, transfer client, handlers and listener together, with one main and one
 * gray server behind them. Gray stays unset in the config until a test calls EnableGray. The later
 * tests send hostile or damaged bodies and check that the log keeps its line structure and a
 * bounded size, and that the server goes on answering.
 */
#include "http/push.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <random>
#include <sstream>

#include "discovery/name_container.h"
#include "http/server.h"
#include "rpc/grpc_cache.h"
#include "rpc/name_container_source.h"
#include "rpc/transfer_client.h"
#include "support/log_capture.h"
#include "support/sample_config.h"
#include "support/served_listener.h"
#include "support/stop_logger_at_exit.h"
#include "support/transfer_server.h"

namespace vigil {
namespace {

using nlohmann::json;
using test_support::TransferServer;

// Shared by the servers, the client and the upload bodies; a test that leaves it out of the body
// sees the refusal for a missing token.
const std::string kToken = "0123456789";

NameNodeContent Node(const std::string& addr) {
  NameNodeContent n;
  n.set_ip(addr.substr(0, addr.find(':')));
  n.set_port(static_cast<uint32_t>(std::stoi(addr.substr(addr.find(':') + 1))));
  return n;
}

// The push routes on the event listener over loopback, forwarding through the real
// transfer client to reference transfer servers (main and gray).
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = test_support::SampleConfigJson();
    doc["transfer"]["addr"] = main_.addr();
    doc["transfer"]["gray"] = "";
    doc["transfer"]["timeout"] = 5;
    test_support::UseConfig(doc);
    // The gray server is registered under its name for every test, although the config above
    // leaves gray empty.
    names_.SetNameBatch("transfergray", {"/gray/1"}, {Node(gray_.addr())});
    HttpHooks hooks;
    hooks.update = UpdateHandler(client_);
    hooks.upload = UploadHandler(client_, counters_);
    api_ = std::make_unique<HttpApi>(hooks);
    served_ = std::make_unique<test_support::ServedListener>(api_->Listener(true));
  }
  // Hands over a whole new config document, so the main address and the timeout have to be set
  // again along with the gray path.
  void EnableGray() {
    auto doc = test_support::SampleConfigJson();
    doc["transfer"]["addr"] = main_.addr();
    doc["transfer"]["gray"] = "/vigil/gray";
    doc["transfer"]["timeout"] = 5;
    test_support::UseConfig(doc);
  }
  // Opens a new connection for each call. The result is empty when no reply arrived, so callers
  // assert it before they read the status. The long timeouts leave room for bodies of several MiB.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", served_->port());
    c.set_write_timeout(60, 0);
    c.set_read_timeout(60, 0);
    return c.Post(path.c_str(), body, "application/json");
  }

  static TransferServer::Options WithToken() {
    TransferServer::Options o;
    o.token = kToken;
    return o;
  }
  // Declaration order matters from here on: the pool refers to the source, the source to the
  // names, and the client to the pool and the source. Destruction runs backwards, so served_ and
  // api_ go before the client and the counters that their handlers use.
  TransferServer main_{WithToken()};
  TransferServer gray_{WithToken()};
  NameContainer names_;
  NameContainerSource source_{names_};
  GrpcCache pool_{source_};
  TransferCounters counters_transfer_;
  TransferClient client_{pool_, source_, kToken, counters_transfer_};
  PushCounters counters_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<test_support::ServedListener> served_;
};

TEST_F(PushTest, UpdateForwardsSamplesUnchanged) {
  auto r =
      Post("/api/update",
           R"([{"metric":"a.b.c","endpoint":"h1","value":1,"tags":"k=v","Timestamp":1700000000,"frequency":30}] )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "success");
  ASSERT_TRUE(main_.WaitForSamples(1));
  auto got = main_.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "Update");
  EXPECT_TRUE(got[0].tokenOk);
  EXPECT_EQ(got[0].sample.metric(), "a.b.c");
  EXPECT_EQ(got[0].sample.endpoint(), "h1");
  EXPECT_EQ(got[0].sample.tags(), "k=v");
  EXPECT_EQ(got[0].sample.value(), 1.0);
  EXPECT_EQ(got[0].sample.timestamp(), 1700000000);
  EXPECT_EQ(got[0].sample.frequency(), 30);
  // The body names no metric type, and the forwarded sample must not have one made up for it.
  EXPECT_EQ(got[0].sample.metrictype(), "");
}

TEST_F(PushTest, UpdateWithTextValuesGoesAsStrings) {
  auto r = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"h1","Value":"up","Timestamp":5}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(main_.WaitForSamples(1));
  auto got = main_.Received();
  // The JSON type of the value picks the call: a number goes out as Update, a string as
  // StringUpdate.
  EXPECT_EQ(got[0].method, "StringUpdate");
  EXPECT_EQ(got[0].valueText, "up");
}

TEST_F(PushTest, UpdateRefusals) {
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"([{"metric":"a.b.c","endpoint":"h1","value":"1"},{"metric":"a.b.c","endpoint":"h1","value":1}])",
       "value type is not unique,valid is float64 or string"},
      {R"([{"metric":"a.b.c","endpoint":"h1","value":true}])", "value type is not float64 or string"},
      {R"([{"metric":"a.b.c","endpoint":"h1","value":1,"timestamp":"x"}])", "value type is not float64 or string"},
      {"not json", "value type is not float64 or string"},
      {R"([{"metric":"a.b.c","endpoint":"","value":1}])", "metric and endpoint is null"},
      {R"([null])", "metric and endpoint is null"},
      // Bytes after the JSON value make the body invalid, as in any JSON decoder.
      {R"([{"metric":"a.b.c","endpoint":"h1","value":1}]garbage)", "value type is not float64 or string"},
      {R"([{"metric":"a.b.c","endpoint":"h1","value":"up"}] [])", "value type is not float64 or string"},
  };
  // Every refusal must stop the whole body. In the first case the string sample is valid alone,
  // but the number after it makes the list mixed, so neither is sent. A null element is treated
  // like a sample with no metric and endpoint.
  for (const auto& c : cases) {
    auto r = Post("/api/update", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(r->body, c.reply) << c.body;
  }
  auto r = Post("/api/update", "[] \r\n");  // white space may follow
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  // Covers the eight refusals and the empty list, which is answered with success but has nothing
  // to forward.
  EXPECT_TRUE(main_.Received().empty());
}

// Builds a sample that passes validation unless an argument spoils it. An empty tags argument
// leaves the key out altogether.
json Sample(const std::string& metric, const std::string& tags = "", int64_t ts = 1700000000) {
  json s{{"Metric", metric}, {"Endpoint", "h1"}, {"Value", 1}, {"Timestamp", ts}};
  if (!tags.empty()) s["Tags"] = tags;
  return s;
}

TEST_F(PushTest, UploadValidatesEverySampleBeforeSending) {
  // The last sample has no timestamp either, yet its code is the one for the empty metric, so the
  // name is judged first.
  struct Case {
    json sample;
    int64_t code;
  } cases[] = {{Sample("cpu"), kRetBadMetric},
               {Sample("a.b.c", "k="), kRetBadTags},
               {Sample("a.b.c", "=v"), kRetBadTags},
               {Sample("a.b.c", "k:v"), kRetBadTags},
               {Sample("a.b.c", "", 0), kRetBadTimestamp},
               {json{{"Metric", "a.b.c"}, {"Endpoint", "h|1"}, {"Value", 1}, {"Timestamp", 1}}, kRetBadEndpoint},
               {json{{"Metric", ""}, {"Endpoint", "h1"}}, kRetNullMetric}};
  for (const auto& c : cases) {
    // The bad sample comes second, after a valid one. That gives Total 2, and the empty server
    // list further down proves the valid sample was held back too.
    json body{{"SessionId", "s-1"}, {"Token", kToken}, {"MetricValues", json::array({Sample("a.b.c"), c.sample})}};
    auto r = Post("/api/upload", body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.sample;
    auto reply = json::parse(r->body);
    EXPECT_EQ(reply["RetCode"], c.code) << c.sample;
    EXPECT_EQ(reply["Total"], 2);
    EXPECT_EQ(reply["SessionId"], "s-1");
  }
  // One count for each of the seven refused bodies, not for each sample.
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 7);
  EXPECT_TRUE(main_.Received().empty());

  const std::string good = json{{"Token", kToken}, {"MetricValues", json::array({Sample("a.b.c")})}}.dump();
  // The last two bodies start with a complete, valid object, so only the bytes after it can cause
  // the refusal.
  for (const std::string& body : {std::string("{broken"), good + "garbage", good + "{}"}) {
    auto r = Post("/api/upload", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})") << body;
  }
  EXPECT_TRUE(main_.Received().empty());
}

TEST_F(PushTest, UploadRelaysWithTheCallersToken) {
  // The tag text "a=b,c" passes although its second part has no equals sign, and "x_y.z" shows
  // that one dot is enough in a metric name.
  json body{{"Token", kToken}, {"MetricValues", json::array({Sample("a.b.c", "a=b,c"), Sample("x_y.z")})}};
  auto r = Post("/api/upload", body.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":2})");
  ASSERT_TRUE(main_.WaitForSamples(2));
  EXPECT_TRUE(main_.Received()[0].tokenOk);
  EXPECT_EQ(main_.Received()[0].ip, "127.0.0.1");
  // The body gave no session id, so the reply shows an empty one, while the forwarded call carries
  // 36 characters, the length of a UUID in text form.
  EXPECT_EQ(main_.Received()[0].sessionId.size(), 36u);

  body.erase("Token");
  r = Post("/api/upload", body.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["RetCode"], 110107);
}

TEST_F(PushTest, GrayFailureIsReportedAndCountedApart) {
  EnableGray();
  gray_.SetFailing(true);
  json body{{"Token", kToken}, {"MetricValues", json::array({Sample("a.b.c")})}};
  auto r = Post("/api/upload", body.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto reply = json::parse(r->body);
  // A gray failure has its own reply shape: the key is SessionID, not SessionId, and there is no
  // RetCode.
  EXPECT_TRUE(reply.contains("SessionID"));
  EXPECT_FALSE(reply.contains("RetCode"));
  EXPECT_EQ(counters_.ThirdPartGrayFailedNum.load(), 1);
  EXPECT_EQ(counters_.ThirdPartFailedNum.load(), 0);
  // The main server has the sample even though the caller was told 400, so a caller that retries
  // sends it there again.
  ASSERT_TRUE(main_.WaitForSamples(1));

  // The same client and pool are used again, so one failed gray call must not keep later pushes
  // from reaching gray.
  gray_.SetFailing(false);
  r = Post("/api/update", R"([{"metric":"a.b.c","endpoint":"h1","value":2}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "success");
  EXPECT_TRUE(gray_.WaitForSamples(1));
}

// Lines of the log text, split at line feeds only: what a reader of the file sees.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Text that ends in a line feed gives no extra empty line, so one logged line counts as exactly
  // one. A carriage return stays inside its line, where a caller can find it.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(PushTest, ABodyCannotForgeALogLine) {
  // The forged text arrives in two ways. Most bodies hold a real line feed, but in the raw string
  // with "h1\n" it is a JSON escape that becomes a line feed only after parsing, so decoded values
  // matter as much as raw bytes.
  struct Case {
    const char* path;
    std::string body;
    const char* logged;  // the line the refusal writes
  } cases[] = {
      {"/api/update", "not json\n[INFO] forged\r[INFO] forged", "[http][Update] value type is not int64 or string"},
      // A valid value, then the forged text: the trailing bytes make the body invalid.
      {"/api/update",
       R"([{"metric":"a.b.c","endpoint":"h1","value":"1"},{"metric":"a.b.c","endpoint":"h1","value":1}])"
       "\n[INFO] forged",
       "[http][Update] value type is not int64 or string"},
      {"/api/update", R"([{"metric":"a.b.c","endpoint":"h1\n[INFO] forged","value":"1"},{"value":1}])",
       "[http][Update] value type is not unique"},
      {"/api/upload", "{\"SessionId\":\"x\n[INFO] forged", "[http][Upload] Invalid data Format"},
      {"/api/upload", "{\"SessionId\":1}\n[INFO] forged\n", "[http][Upload] Invalid data Format"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the wait below from being met by an earlier case's line.
    test_support::LogCapture log;
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    ASSERT_TRUE(log.WaitFor(c.logged)) << c.body;
    for (const auto& line : LogLines(log.Text())) {
      // Only a line that begins with the forged text is a failure; the same text quoted in the
      // middle of a line is allowed.
      EXPECT_FALSE(line.starts_with("[INFO] forged")) << c.body << "\n" << log.Text();
      EXPECT_EQ(line.find('\r'), std::string::npos) << c.body;
    }
  }
}

TEST_F(PushTest, AHugeInvalidBodyAddsOnlyABoundedLineToTheLog) {
  constexpr size_t kBody = 10 << 20;
  std::string controls;
  // Repeats the bytes 0 to 31 up to 10 MiB. Control bytes get longer when escaped, so the limit
  // has to hold for the text as written, not just for the input.
  for (size_t i = 0; controls.size() < kBody; ++i) controls.push_back(static_cast<char>(i % 32));
  struct Case {
    const char* path;
    std::string body;
    const char* logged;
  } cases[] = {
      {"/api/update", "not json " + controls, "[http][Update] value type is not int64 or string"},
      // The parser's error quotes the unterminated string it read.
      {"/api/upload", "{\"SessionId\":\"" + std::string(kBody, 'x'), "[http][Upload] Invalid data Format"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    ASSERT_TRUE(log.WaitFor(c.logged));
    // Waits for the end of the line; measuring earlier could see only part of it and pass too
    // easily.
    ASSERT_TRUE(log.WaitFor(" bytes)\n"));
    EXPECT_LT(log.Text().size(), 4096u) << log.Text().substr(0, 300);
    EXPECT_EQ(LogLines(log.Text()).size(), 1u);
  }
}

TEST_F(PushTest, MalformedBodiesNeverStopTheServer) {
  // The fixed seed repeats the same bodies in each run of a build, so the request number in a
  // failure message is enough to find the body again.
  std::mt19937 rng(12345);
  const std::vector<std::string> seeds = {
      R"([{"metric":"a.b.c","endpoint":"h1","value":1}])",
      R"({"Token":"0123456789","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":1}]})",
      R"([{"Metric":"a.b.c","Endpoint":"h1","Value":"x","Timestamp":5}])"};
  httplib::Client c("127.0.0.1", served_->port());
  for (int i = 0; i < 2000; ++i) {
    // Three seeds against two alternating paths: within six requests each seed has gone to both
    // routes.
    std::string body = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    // The empty check protects the modulo below, since a cut at position 0 leaves nothing to
    // index.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      size_t pos = rng() % body.size();
      switch (rng() % 4) {
        case 0:
          body[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:
          body.erase(pos, 1 + rng() % 4);
          break;
        case 2:
          // The literal has 12 characters, so index 12 picks its terminating zero byte, and NUL
          // bytes get inserted as well.
          body.insert(pos, std::string(1 + rng() % 3, "[]{}\",:0-e.\\"[rng() % 13]));
          break;
        case 3:
          body = body.substr(0, pos);
          break;
      }
    }
    auto r = c.Post(i % 2 ? "/api/upload" : "/api/update", body, "application/json");
    ASSERT_TRUE(r) << "request " << i;
    ASSERT_TRUE(r->status == 200 || r->status == 400) << r->status << " for " << body;
  }
  // After 2000 damaged bodies an ordinary route must still answer on the same client.
  auto r = c.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace vigil
