// A plugin's standard output read as numeric (report type 0) or text (report type 1)
// samples.
#include "plugin/plugin_output.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vigil {
namespace {

struct NumericCase {
  const char* name;
  const char* out;
  bool ok;
  // Counts array entries, nulls included: three entries of which two are null give 3 with one
  // sample. A value of the wrong type still counts, so a good entry followed by a bad one gives 2.
  // Output that is no array, does not parse or exceeds the limit gives 0.
  int64_t elements;
  // Empty for each failing case, even when a good entry came before the bad one: a run gives all
  // its samples or none. An entry without Tags gives an empty string.
  std::vector<std::pair<std::string, double>> samples;  // tags, value
  // Cases that leave this out run without a practical limit. The limit itself is still allowed:
  // with 2, two entries pass and three fail, even if all are null.
  size_t max = SIZE_MAX;                                // samples a run may give
};

TEST(PluginOutputTest, NumericOutput) {
  const NumericCase cases[] = {
      {"one sample", R"([{"Tags":"disk=sda","Value":3.5}])", true, 1, {{"disk=sda", 3.5}}},
      {"keys in any case, unknown keys, white space",
       " \n[{\"tAGS\":\"a=b\",\"value\":2,\"Color\":\"red\",\"metric\":\"x\"}]\n ",
       true,
       1,
       {{"a=b", 2}}},
      {"null elements skipped", R"([null,{"Value":1},null])", true, 3, {{"", 1}}},
      {"empty array", "[]", true, 0, {}},
      {"null", "null", true, 0, {}},
      {"string value", R"([{"Tags":"a=b","Value":"3"}])", false, 1, {}},
      {"string value after a good one", R"([{"Value":1},{"Value":"3"}])", false, 2, {}},
      {"empty output", "", false, 0, {}},
      {"not JSON", "disk=sda 3.5", false, 0, {}},
      {"two values", "[] []", false, 0, {}},
      {"an object, not an array", R"({"Value":1})", false, 0, {}},
      {"fractional timestamp", R"([{"Value":1,"Timestamp":1.5}])", false, 1, {}},
      {"as many as allowed", R"([{"Value":1},{"Value":2}])", true, 2, {{"", 1}, {"", 2}}, 2},
      {"one too many", R"([{"Value":1},{"Value":2},{"Value":3}])", false, 0, {}, 2},
      {"nulls count toward the limit", "[null,null,null]", false, 0, {}, 2},
      {"too many before a syntax error", R"([{},{},{},)", false, 0, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricList samples;
    // Starts at a value no case expects, so the parser must set the count on failure as well.
    int64_t elements = -1;
    JsonStatus st = ParseNumericOutput(c.out, samples, elements, c.max);
    EXPECT_EQ(st.ok(), c.ok) << st.message;
    EXPECT_EQ(elements, c.elements);
    // Stops here on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(samples.size(), c.samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_NE(samples[i], nullptr);
      EXPECT_EQ(samples[i]->tags(), c.samples[i].first);
      EXPECT_EQ(samples[i]->value(), c.samples[i].second);
    }
    if (!c.ok) {
      EXPECT_FALSE(st.message.empty());
    }
  }
}

// The mirror of the numeric rule: here a number as Value fails the parse, where a string is
// required. Null entries are again skipped, an empty array is a valid run without samples, and
// empty output is an error.
TEST(PluginOutputTest, TextOutput) {
  struct Case {
    const char* name;
    const char* out;
    bool ok;
    std::vector<std::pair<std::string, std::string>> samples;  // tags, value
  };
  const Case cases[] = {
      {"one sample", R"([{"Tags":"a=b","Value":"ok"}])", true, {{"a=b", "ok"}}},
      {"null element", R"([null,{"tags":"x=y","VALUE":"v"}])", true, {{"x=y", "v"}}},
      {"numeric value", R"([{"Tags":"a=b","Value":3}])", false, {}},
      {"empty output", "", false, {}},
      {"empty array", "[]", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringMetricList samples;
    JsonStatus st = ParseTextOutput(c.out, samples);
    EXPECT_EQ(st.ok(), c.ok) << st.message;
    ASSERT_EQ(samples.size(), c.samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i]->tags(), c.samples[i].first);
      EXPECT_EQ(samples[i]->value(), c.samples[i].second);
    }
  }
}

}  // namespace
}  // namespace vigil
