// The heartbeat-server answers as their log lines show them: the counts first and the
// first items, one line whatever the answer holds, and no longer than a log body may be.
#include "heartbeat/hbs_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log_text.h"

namespace vigil {
namespace {

// What the summary of a small answer shows in full.
TEST(HbsSummary, ASmallAnswerIsShownWhole) {
  vigil3::KernelLogConfResponse rules;
  auto* c = rules.add_klogconfs();
  c->set_id(3);
  c->set_name("Out of <memory>");
  c->set_content("rule 3");
  c->set_shortname("oom");
  rules.set_sessionid("s-1");
  EXPECT_EQ(KernelLogConfSummary(rules),
            R"({"Rules":1,"SessionId":"s-1","Items":[{"Id":3,"Name":"Out of \u003cmemory\u003e","Content":"rule 3",)"
            R"("ShortName":"oom"}]})");
  // An empty list is written as null, not as [], and the count and session id are still there.
  EXPECT_EQ(KernelLogConfSummary(vigil3::KernelLogConfResponse()), R"({"Rules":0,"SessionId":"","Items":null})");

  vigil3::MonitorItemsResponse plugins;
  auto* item = plugins.add_monitoritems();
  item->set_id(7);
  item->set_frequency(60);
  item->set_scriptname("a.sh,b.py");
  item->set_scriptmd5("0cc175b9c0f1b6a831c399e269772661,92eb5ffee6ae2fec3ad71c777531578f");
  item->set_metricname("app.check");
  item->set_reporttype(1);
  item->set_scripttimeout(10);
  item->set_downloaddomainname("http://127.0.0.1:8000/");
  auto* p = plugins.add_monitorprocesses();
  p->set_processname("sshd");
  p->set_processtype(1);
  plugins.add_monitorports(22);
  plugins.add_monitorports(1988);
  plugins.set_sessionid("s-2");
  // The three counts and the session id come before the lists. The comma inside ScriptName and
  // ScriptMD5 is part of one string; the summary does not split it.
  EXPECT_EQ(MonitorItemsSummary(plugins),
            R"({"Items":1,"Processes":1,"Ports":2,"SessionId":"s-2","FirstItems":[{"Id":7,"Frequency":60,)"
            R"("ScriptName":"a.sh,b.py","ScriptMD5":"0cc175b9c0f1b6a831c399e269772661,)"
            R"(92eb5ffee6ae2fec3ad71c777531578f","MetricName":"app.check","ReportType":1,"ScriptTimeout":10,)"
            R"("DownloadDomainName":"http://127.0.0.1:8000/"}],"FirstProcesses":[{"ProcessName":"sshd",)"
            R"("ProcessType":1}],"FirstPorts":[22,1988]})");

  vigil3::HeartbeatAliveResponse alive;
  alive.set_ip("10.1.2.3");
  alive.set_count(7);
  alive.set_timestamp(1700000000);
  EXPECT_EQ(HeartbeatAliveSummary(alive), R"({"Ip":"10.1.2.3","Count":7,"TimeStamp":1700000000})");
}

// Texts of 64 KiB holding line ends and bytes that are not UTF-8, many times over.
std::string Hostile(int i) {
  // The text after the line end looks like a log entry, and would start a line of its own if the
  // line end were copied as it is.
  return "name " + std::to_string(i) + "\n[2024-01-01 00:00:00.1] [ERROR] forged\r\xff" + std::string(64 * 1024, 'x');
}

void ExpectOneBoundedLine(const std::string& body, const std::string& counts) {
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.find('\r'), std::string::npos);
  // Allows 32 bytes beyond the limit, so the bound holds for the body as a whole and not to the
  // exact byte.
  EXPECT_LE(body.size(), kLoggedBodyLimit + 32) << body;
  // A body shorter than counts gives a shorter substr, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(body.substr(0, counts.size()), counts);
}

TEST(HbsSummary, ALargeHostileAnswerGivesOneBoundedLineWithItsCounts) {
  vigil3::KernelLogConfResponse rules;
  // 200 items with three texts of 64 KiB each come to about 37 MiB, of which the summary may keep
  // only a bounded part.
  for (int i = 0; i < 200; ++i) {
    auto* c = rules.add_klogconfs();
    c->set_id(i);
    c->set_name(Hostile(i));
    c->set_content(Hostile(i));
    c->set_shortname(Hostile(i));
  }
  rules.set_sessionid(Hostile(-1));
  const std::string klog = KernelLogConfSummary(rules);
  // In the raw string \n and \r are a backslash and a letter, which is how the summary must show
  // these bytes. The session id is long as well, but it stands after the count, so cutting it
  // short cannot lose the 200.
  ExpectOneBoundedLine(klog, R"({"Rules":200,"SessionId":"name -1\n[2024-01-01 00:00:00.1] [ERROR] forged\r)");

  vigil3::MonitorItemsResponse plugins;
  for (int i = 0; i < 200; ++i) {
    auto* item = plugins.add_monitoritems();
    item->set_scriptname(Hostile(i));
    item->set_scriptmd5(Hostile(i));
    item->set_downloaddomainname(Hostile(i));
    plugins.add_monitorprocesses()->set_processname(Hostile(i));
    plugins.add_monitorports(static_cast<uint32_t>(i));
  }
  // No session id is set here, so it shows as an empty string; all three counts must survive
  // although each text alone is 64 KiB.
  ExpectOneBoundedLine(MonitorItemsSummary(plugins), R"({"Items":200,"Processes":200,"Ports":200,"SessionId":"",)");

  vigil3::HeartbeatAliveResponse alive;
  alive.set_ip(Hostile(0));
  ExpectOneBoundedLine(HeartbeatAliveSummary(alive), R"({"Ip":"name 0\n[2024-01-01 00:00:00.1] [ERROR] forged)");
  vigil3::ReportVersionResponse version;
  version.set_sessionid(Hostile(0));
  // This summary is no JSON object: it starts with a plain label, followed by the quoted and
  // escaped session id.
  ExpectOneBoundedLine(ReportVersionSummary(version), R"(SessionId: "name 0\n[2024-01-01)");
}

// Many small items: as many as fit are shown, then "...".
TEST(HbsSummary, AListThatDoesNotFitEndsInAnEllipsis) {
  vigil3::MonitorItemsResponse plugins;
  // Written in full, the ports 0 to 9999 would take 38890 digits and 9999 commas, which the test
  // relies on being too much for one body.
  for (int i = 0; i < 10000; ++i) plugins.add_monitorports(static_cast<uint32_t>(i));
  const std::string body = MonitorItemsSummary(plugins);
  ExpectOneBoundedLine(body, R"({"Items":0,"Processes":0,"Ports":10000,)");
  EXPECT_NE(body.find(R"("FirstPorts":[0,1,2,3,)"), std::string::npos) << body;
  // The last six characters. The dots stand unquoted in place of the remaining ports, and the list
  // and the object are still closed after them, so the cut falls between items and not inside a
  // number.
  EXPECT_EQ(body.substr(body.size() - 6), ",...]}") << body;
}

}  // namespace
}  // namespace vigil
