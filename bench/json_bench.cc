// JSON encode and decode of one sample, as the spool writes and reads it line by line.
#include <benchmark/benchmark.h>

#include "metric/metric_json.h"

namespace vigil {
namespace {

MetricValue Typical() {
  MetricValue m;
  m.set_metric("sys.host.net.if.in.bytes");
  m.set_endpoint("10.120.33.47");
  m.set_tags("iface=eth0,mode=rx");
  m.set_value(123456.7);
  m.set_timestamp(1700000000);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

void BM_EncodeMetricValue(benchmark::State& state) {
  MetricValue m = Typical();
  std::string line;
  for (auto _ : state) {
    line.clear();
    AppendMetricValueJson(m, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMetricValue);

// Values with many digits take the longest number formatting.
void BM_EncodeMetricValueLongNumber(benchmark::State& state) {
  MetricValue m = Typical();
  m.set_value(0.1 + 0.2);
  std::string line;
  for (auto _ : state) {
    line.clear();
    AppendMetricValueJson(m, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMetricValueLongNumber);

void BM_DecodeMetricValue(benchmark::State& state) {
  std::string line = *MetricValueJson(Typical());
  MetricValue m;
  for (auto _ : state) {
    JsonStatus st = ParseMetricValueJson(line, m);
    benchmark::DoNotOptimize(st.kind);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMetricValue);

// A push body of 100 samples with lower-case keys (the case-blind path).
void BM_DecodeMetricValueList(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) body += ",";
    body += R"({"metric":"app.requests.count","endpoint":"10.120.33.47","tags":"api=get","value":)" +
            std::to_string(i) + R"(.5,"timestamp":1700000000})";
  }
  body += "]";
  MetricList list;
  for (auto _ : state) {
    JsonStatus st = ParseMetricValueListJson(body, list);
    benchmark::DoNotOptimize(st.kind);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeMetricValueList);

}  // namespace
}  // namespace vigil
