/*
 * Checks how a sample is built and printed, and what the metric catalogue holds. NewMetricValue is
 * held to its rounding, its tag joining and the fields it leaves for its caller to fill. ShortText
 * is compared with one fixed line, then with protobuf's own single-line printer over a grid of
 * values, strings and integers. The catalogue test pins which categories carry a metric list and
 * how long those lists are.
 */
#include "metric/metric_value.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metric/catalogue.h"

namespace vigil {
namespace {

TEST(NewMetricValue, RoundsTheExactBinaryValueToOneDecimal) {
  struct Case {
    // 2.25 is exact in binary, so it is a true tie and goes to the even digit, 2.2; adding a half
    // and truncating would give 2.3. 2.35 is stored slightly above its decimal form and gives 2.4,
    // and -0.05 is stored slightly further from zero and gives -0.1.
    double in, want;
  } cases[] = {{2.25, 2.2},    {2.35, 2.4}, {1234567.89, 1234567.9}, {0.04, 0.0}, {-0.05, -0.1},
               {99.95, 100.0}, {3, 3},      {1e300, 1e300}};
  for (const auto& c : cases) {
    auto m = NewMetricValue("sys.host.x", "gauge", {}, c.in);
    EXPECT_EQ(m->value(), c.want) << c.in;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(NewMetricValue("m", "gauge", {}, std::nan(""))->value()));
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, inf)->value(), inf);
  EXPECT_EQ(NewMetricValue("m", "gauge", {}, -inf)->value(), -inf);
}

TEST(NewMetricValue, JoinsTagsAndLeavesStampsEmpty) {
  auto none = NewMetricValue("sys.host.cpu.idle", "gauge", {}, 0.04);
  EXPECT_EQ(none->tags(), "");
  EXPECT_EQ(none->metric(), "sys.host.cpu.idle");
  EXPECT_EQ(none->metrictype(), "gauge");
  EXPECT_EQ(none->endpoint(), "");
  EXPECT_EQ(none->timestamp(), 0);
  EXPECT_EQ(none->frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", "gauge", {"a=1"}, 1)->tags(), "a=1");
  EXPECT_EQ(NewMetricValue("m", "gauge", {"a=1", "b=2"}, 1)->tags(), "a=1,b=2");
}

TEST(MetricOverview, TenCategoriesFiveWithoutList) {
  const auto& c = MetricOverview();
  ASSERT_EQ(c.size(), 10u);
  for (const char* empty : {"net", "memory", "socket", "kernel_log", "self_monitor"}) {
    // A category without a list is still a key, with an empty optional as its value; at() would
    // throw if the key were absent.
    ASSERT_TRUE(c.count(empty));
    EXPECT_FALSE(c.at(empty).has_value()) << empty;
  }
  EXPECT_EQ(c.at("cpu")->size(), 14u);
  EXPECT_EQ(c.at("disk")->size(), 9u);
  EXPECT_EQ(c.at("io")->size(), 8u);
  EXPECT_EQ(c.at("load")->size(), 3u);
  ASSERT_EQ(c.at("process")->size(), 10u);
  EXPECT_EQ(c.at("process")->front().Name, "sys.host.process.etime");
  EXPECT_EQ(c.at("cpu")->at(10).NameCHN, "cpu软中断超过%50的核数");
  EXPECT_EQ(ProcessCountMetric().Name, "sys.host.process.count");
}

TEST(ShortText, OneLine) {
  auto m = NewMetricValue("sys.host.loadavg1min", "gauge", {"a=1"}, 0.5);
  m->set_timestamp(1700000000);
  EXPECT_EQ(ShortText(*m),
            "Metric: \"sys.host.loadavg1min\" Tags: \"a=1\" Value: 0.5 Timestamp: 1700000000 MetricType: \"gauge\"");
}

// Samples are printed without reflection; the text is the protobuf printer's, byte for byte.
TEST(ShortText, SamplesPrintAsTheTextPrinterDoes) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  auto printed = [&](const MetricValue& m) {
    // Single-line mode leaves a space after the last field, which ShortText does not print.
    std::string out;
    printer.PrintToString(m, &out);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 0.5,  0.1,         1.0 / 3, -2.5, 1e300, 5e-324, 123456789012345678.0,
                           14,  inf,  -inf, std::nan("")};
  // The last text needs its length given, since construction from a plain literal stops at the
  // first NUL. The 7 bytes include the literal's own terminator, so the string also ends in NUL.
  const std::string texts[] = {"", "cpu.idle", "q\"uote\\back\nline\ttab", "进程=数量",
                               std::string("nul\0\x7f\x01", 7)};
  const int64_t ints[] = {0, 1700000000, -5};
  int cases = 0;
  for (double v : values) {
    for (const auto& t : texts) {
      for (int64_t n : ints) {
        MetricValue m;
        m.set_metric(t);
        m.set_tags(t + ",x=1");
        // A zero n or an empty t leaves fields at their defaults, so the grid covers omitted
        // fields too.
        m.set_endpoint(n ? "10.0.0.1" : "");
        m.set_value(v);
        m.set_timestamp(n);
        m.set_metrictype(t.empty() ? "" : "gauge");
        m.set_frequency(-n);
        EXPECT_EQ(ShortText(m), printed(m)) << "value " << v << " text " << t << " int " << n;
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 13 * 5 * 3);
  EXPECT_EQ(ShortText(MetricValue()), "");
}

}  // namespace
}  // namespace vigil
