/*
 * Fixes the JSON form of metric messages in both directions, the text form of requests for the
 * log, and the protobuf bytes on the wire. The writing tests compare exact text, down to key
 * order, number format and escapes. The reading tests check the filled message together with the
 * kind of the returned status, since a type mismatch is reported while the rest of the input is
 * still read. Round trips tie the two sides together: what the writers produce must read back to
 * the same values.
 */
#include "metric/metric_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "log/format.h"

namespace vigil {
namespace {

// With a value other than zero every field is set, so no key is left out of the JSON; tests clear
// single fields to see their keys disappear.
MetricValue Sample(double value) {
  MetricValue m;
  m.set_metric("sys.host.cpu.usage");
  m.set_endpoint("10.1.2.3");
  m.set_tags("core=cpu0,mode=idle");
  m.set_value(value);
  m.set_timestamp(1700000000);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

std::string Number(double v) {
  std::string s;
  AppendJsonNumber(v, s);
  return s;
}

// Plain digits are used from 0.000001 up to but not including 1e21, and an exponent outside that
// range: 1e20 is written out in full, 0.0000001 becomes "1e-7". The digits are the shortest that
// read back to the same double. 9007199254740993 has no double of its own and is already rounded
// to ...992 before it is printed.
TEST(MetricJsonWrite, NumbersFollowTheEcmaScriptRule) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {3, "3"},
      {-3, "-3"},
      {0.0000001, "1e-7"},
      {0.000001, "0.000001"},
      {-2.5e-7, "-2.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.v), c.text) << c.v;
}

TEST(MetricJsonWrite, NumbersReadBackToTheSameDouble) {
  // A fixed seed gives the same doubles on every run. Taking all 64 bits at random spreads them
  // over the whole range of exponents, which random decimal values would not.
  std::mt19937_64 gen(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities have no JSON form, and a zero value leaves its key out, so neither
    // can test the number text.
    if (!std::isfinite(v) || v == 0) continue;
    MetricValue m;
    m.set_value(v);
    auto text = MetricValueJson(m);
    ASSERT_TRUE(text);
    MetricValue back;
    ASSERT_TRUE(ParseMetricValueJson(*text, back).ok()) << *text;
    ASSERT_EQ(back.value(), v) << *text;
  }
}

// Each invalid byte becomes its own replacement character, so the three bytes of an encoded
// surrogate give three. In "\xc3(" only the first byte is replaced and the parenthesis survives.
// The angle brackets, the ampersand and the two Unicode line separators are escaped although JSON
// allows them as they are.
TEST(MetricJsonWrite, TextEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"/~\x7f", "\"/~\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// Keys come in a fixed order, not the order of the setters. Empty texts and zero numbers are left
// out, so a reader cannot tell a zero from a value that was never set, and an empty message is
// "{}".
TEST(MetricJsonWrite, KeysInOrderAndZeroValuesLeftOut) {
  EXPECT_EQ(*MetricValueJson(Sample(12.5)),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.1.2.3","Tags":"core=cpu0,mode=idle","Value":12.5,)"
            R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");

  MetricValue m = Sample(0);
  m.clear_tags();
  m.set_frequency(0);
  EXPECT_EQ(*MetricValueJson(m),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.1.2.3","Timestamp":1700000000,"MetricType":"gauge"})");
  EXPECT_EQ(*MetricValueJson(MetricValue()), "{}");

  // Negative zero equals zero and is left out as well, so its sign is lost; a negative timestamp
  // is an ordinary number and is written.
  m = MetricValue();
  m.set_value(-0.0);
  m.set_timestamp(-5);
  EXPECT_EQ(*MetricValueJson(m), R"({"Timestamp":-5})");

  StringMetricValue s;
  s.set_metric("a.b.c");
  s.set_value("ok <1>");
  s.set_timestamp(7);
  EXPECT_EQ(StringMetricValueJson(s), R"({"Metric":"a.b.c","Value":"ok \u003c1\u003e","Timestamp":7})");
}

// A failed append leaves the caller's text as it was, with no half-written object behind "keep".
// One such value makes the whole request fail, even though the sample before it could be written.
TEST(MetricJsonWrite, NonFiniteValuesHaveNoJsonForm) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out = "keep";
    EXPECT_FALSE(AppendMetricValueJson(Sample(v), out));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(MetricValueJson(Sample(v)).has_value());

    vigil3::TransferRequest r;
    *r.add_metricvalues() = Sample(1);
    *r.add_metricvalues() = Sample(v);
    EXPECT_FALSE(TransferRequestJson(r).has_value());
  }
}

// Unknown keys are skipped together with whatever they hold, here a nested array and object, and
// do not count as errors.
TEST(MetricJsonRead, KeysMatchExactlyOrWithoutLetterCase) {
  MetricValue m;
  auto st = ParseMetricValueJson(
      R"({"metric":"a.b","ENDPOINT":"h1","tAgS":"k=v","value":2.5,"TIMESTAMP":10,"metrictype":"gauge",)"
      R"("FreQuency":30,"unknown":{"x":[1,"y",{"z":null}]},"Other":true})",
      m);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(m.metric(), "a.b");
  EXPECT_EQ(m.endpoint(), "h1");
  EXPECT_EQ(m.tags(), "k=v");
  EXPECT_EQ(m.value(), 2.5);
  EXPECT_EQ(m.timestamp(), 10);
  EXPECT_EQ(m.metrictype(), "gauge");
  EXPECT_EQ(m.frequency(), 30);

  // The Kelvin sign and the long s fold to k and s; other look-alikes do not.
  vigil3::TransferRequest r;
  // The literal is split after each character's last byte because a hex escape takes in every hex
  // digit that follows, and the next letter is an "e".
  ASSERT_TRUE(ParseTransferRequestJson("{\"To\xe2\x84\xaa"
                                       "en\":\"t1\",\"\xc5\xbf"
                                       "essionid\":\"s1\"}",
                                       r)
                  .ok());
  EXPECT_EQ(r.token(), "t1");
  EXPECT_EQ(r.sessionid(), "s1");
  // The request still holds "t1" from the call before, so the empty token also shows that parsing
  // starts from a cleared message. A trailing space makes "Ip " a different key.
  ASSERT_TRUE(ParseTransferRequestJson("{\"Tok\xc3\xa9n\":\"t1\",\"Ip \":\"x\"}", r).ok());
  EXPECT_EQ(r.token(), "");
  EXPECT_EQ(r.ip(), "");

  // Repeated keys: the last one read wins.
  ASSERT_TRUE(ParseMetricValueJson(R"({"Metric":"first","metric":"second"})", m).ok());
  EXPECT_EQ(m.metric(), "second");
}

// A null does not reset a field: the metric read as "a" is still "a" after the null that follows
// it.
TEST(MetricJsonRead, NullLeavesTheFieldAndMissingKeysStayZero) {
  MetricValue m;
  ASSERT_TRUE(ParseMetricValueJson(R"({"Metric":"a","Metric":null,"Value":null,"Timestamp":null})", m).ok());
  EXPECT_EQ(m.metric(), "a");
  EXPECT_EQ(m.value(), 0);
  EXPECT_EQ(m.timestamp(), 0);
  EXPECT_EQ(m.tags(), "");

  vigil3::TransferRequest r;
  ASSERT_TRUE(ParseTransferRequestJson(R"({"MetricValues":null,"Token":null,"Ip":"1.2.3.4"})", r).ok());
  EXPECT_EQ(r.metricvalues_size(), 0);
  EXPECT_EQ(r.ip(), "1.2.3.4");

  // A null element is a sample with nothing set.
  MetricList l;
  ASSERT_TRUE(ParseMetricValueListJson(R"([null,{"Metric":"m"}])", l).ok());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]->metric(), "");
  EXPECT_EQ(l[1]->metric(), "m");

  // A null in place of the whole list is accepted and gives an empty list; the two elements of the
  // call before are gone.
  ASSERT_TRUE(ParseMetricValueListJson("null", l).ok());
  EXPECT_TRUE(l.empty());
}

// The form of the literal decides, not its value: "1.0" and "1e3" are whole numbers but are
// refused. Both ends of the 64-bit range are read exactly, and one step beyond either end is a
// type error, not a wrapped or clamped number.
TEST(MetricJsonRead, TimestampAndFrequencyTakeOnlyIntegers) {
  struct Case {
    const char* literal;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-5", true, -5},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"\"12\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const char* key : {"Timestamp", "Frequency"}) {
    for (const auto& c : cases) {
      MetricValue m;
      // Doubled braces stand for single ones in the format text, so a case becomes
      // {"Timestamp":1.5,"Metric":"after"}. The metric comes last on purpose: it shows that
      // reading went on past the bad number.
      auto st = ParseMetricValueJson(fmt::format(R"({{"{}":{},"Metric":"after"}})", key, c.literal), m);
      int64_t got = std::string_view(key) == "Timestamp" ? m.timestamp() : m.frequency();
      if (c.ok) {
        EXPECT_TRUE(st.ok()) << key << " " << c.literal << ": " << st.message;
        EXPECT_EQ(got, c.value) << key << " " << c.literal;
      } else {
        EXPECT_EQ(st.kind, JsonErrorKind::kType) << key << " " << c.literal;
        EXPECT_NE(st.message.find(key), std::string::npos) << st.message;
        EXPECT_EQ(got, 0);
      }
      // A type mismatch does not stop the rest of the object from being read.
      EXPECT_EQ(m.metric(), "after") << key << " " << c.literal;
    }
  }
  StringMetricValue s;
  EXPECT_EQ(ParseStringMetricValueJson(R"({"Timestamp":2.5})", s).kind, JsonErrorKind::kType);
}

// A value may have any number form and any count of digits. What a double cannot hold exactly is
// rounded, as with the 30-digit integer, and is not an error.
TEST(MetricJsonRead, ValueNumbers) {
  struct Case {
    const char* literal;
    double value;
  } cases[] = {
      {"12", 12},
      {"-0.5", -0.5},
      {"1e-7", 1e-7},
      {"18446744073709551615", 18446744073709551615.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
  };
  for (const auto& c : cases) {
    MetricValue m;
    auto st = ParseMetricValueJson(fmt::format(R"({{"Value":{}}})", c.literal), m);
    ASSERT_TRUE(st.ok()) << c.literal << ": " << st.message;
    EXPECT_EQ(m.value(), c.value) << c.literal;
  }
}

// A text in Value has an error kind of its own, so a caller can tell a body of text-valued samples
// from a malformed one and read it again with the string parser. Neither parser accepts a body
// that mixes the two.
TEST(MetricJsonRead, TextValueIsATypeErrorCallersCanRecognise) {
  const char* body = R"([{"Metric":"a.b.c","Endpoint":"h1","value":"12"},{"Metric":"d.e.f","Value":3}])";
  MetricList numeric;
  auto st = ParseMetricValueListJson(body, numeric);
  EXPECT_EQ(st.kind, JsonErrorKind::kTextValue);
  EXPECT_NE(st.message.find("TransferRequest.MetricValue.Value"), std::string::npos) << st.message;
  // Every element was still read.
  ASSERT_EQ(numeric.size(), 2u);
  EXPECT_EQ(numeric[1]->value(), 3);

  StringMetricList text;
  // The same body as text-valued samples fails on the number in the second element...
  EXPECT_EQ(ParseStringMetricValueListJson(body, text).kind, JsonErrorKind::kType);
  // ...and one with only texts reads.
  st = ParseStringMetricValueListJson(R"([{"Metric":"a.b.c","Endpoint":"h1","Tags":"a=b","value":"12"}])", text);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0]->value(), "12");
  EXPECT_EQ(text[0]->tags(), "a=b");

  // Only the first mismatch in document order counts.
  struct Case {
    // Swapping two keys changes the outcome: with the bad timestamp first the kind is kType, with
    // the text value first it is kTextValue.
    const char* body;
    JsonErrorKind kind;
  } cases[] = {
      {R"([{"Timestamp":"x","Value":"1"}])", JsonErrorKind::kType},
      {R"([{"Value":"1","Timestamp":1.5}])", JsonErrorKind::kTextValue},
      {R"([{"Value":true}])", JsonErrorKind::kType},
      {R"([{"Value":[1]}])", JsonErrorKind::kType},
      {R"([{"Metric":5,"Value":"1"}])", JsonErrorKind::kType},
      {R"(["x",{"Value":"1"}])", JsonErrorKind::kType},
      {R"({"Value":"1"})", JsonErrorKind::kType},        // an object where an array belongs
      {R"([{"Value":"1"}] x)", JsonErrorKind::kSyntax},  // invalid JSON outweighs it
      {R"([{"Value":"1"},{"Metric":"m","Value":2})", JsonErrorKind::kSyntax},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMetricValueListJson(c.body, numeric).kind, c.kind) << c.body;
}

// By default only white space may follow the value, so a second array after the first is a syntax
// error. With kFirstValue reading stops after the first complete value and the rest is not looked
// at. An empty input is an error, not an empty list.
TEST(MetricJsonRead, WholeInputOrFirstValue) {
  MetricList l;
  for (const char* bad : {"", "  ", "[", "[1,]", "{\"Metric\":}", "[]]", "nul", "[\"\\x\"]", "[\"a\nb\"]"}) {
    auto st = ParseMetricValueListJson(bad, l);
    EXPECT_EQ(st.kind, JsonErrorKind::kSyntax) << bad;
    EXPECT_FALSE(st.message.empty());
  }
  EXPECT_TRUE(ParseMetricValueListJson(" [ ] \n", l).ok());
  EXPECT_EQ(ParseMetricValueListJson(R"([{"Metric":"m"}] [])", l).kind, JsonErrorKind::kSyntax);
  auto st = ParseMetricValueListJson(R"([{"Metric":"m"}] trailing text)", l, JsonInput::kFirstValue);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->metric(), "m");
}

TEST(MetricJsonRead, TextEscapesReadBack) {
  MetricValue m;
  ASSERT_TRUE(ParseMetricValueJson(R"({"Tags":"\u003c\u003e\u0026 \ud83d\ude00 \u00e9\n"})", m).ok());
  EXPECT_EQ(m.tags(), "<>& \xf0\x9f\x98\x80 \xc3\xa9\n");
  m.set_tags("<&>\"\\\x01\xe2\x80\xa8");
  MetricValue back;
  ASSERT_TRUE(ParseMetricValueJson(*MetricValueJson(m), back).ok());
  EXPECT_EQ(back.tags(), m.tags());
}

TEST(MetricJsonRead, TransferRequestRoundTrip) {
  vigil3::TransferRequest r;
  r.set_sessionid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  r.set_ip("10.1.2.3");
  r.set_token("0123456789");
  *r.add_metricvalues() = Sample(1.5);
  *r.add_metricvalues() = Sample(-2e-9);
  auto text = TransferRequestJson(r);
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text without scanning the rest.
  EXPECT_EQ(text->rfind(R"({"SessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","Ip":"10.1.2.3","MetricValues":[{)", 0),
            0u)
      << *text;
  EXPECT_TRUE(text->ends_with(R"(],"Token":"0123456789"})")) << *text;
  vigil3::TransferRequest back;
  auto st = ParseTransferRequestJson(*text, back);
  ASSERT_TRUE(st.ok()) << st.message;
  // Comparing the serialised bytes covers all fields of the request and its samples at once.
  EXPECT_EQ(back.SerializeAsString(), r.SerializeAsString());

  EXPECT_EQ(*TransferRequestJson(vigil3::TransferRequest()), "{}");

  // The token stands behind the bad sample and is still read, so a caller that sees kTextValue can
  // rely on the request's other fields.
  st = ParseTransferRequestJson(R"({"metricvalues":[{"Metric":"m","Value":"1"}],"token":"t"})", back);
  EXPECT_EQ(st.kind, JsonErrorKind::kTextValue);
  EXPECT_EQ(back.token(), "t");
  EXPECT_EQ(ParseTransferRequestJson(R"({"MetricValues":{"Metric":"m"}})", back).kind, JsonErrorKind::kType);
  EXPECT_EQ(ParseTransferRequestJson(R"([])", back).kind, JsonErrorKind::kType);
}

// The token must stay out of the log line, name and value both. The text stays on one line even
// with nested samples.
TEST(RequestTextForm, TokenIsLeftOut) {
  vigil3::TransferRequest r;
  r.set_sessionid("s-1");
  r.set_ip("10.1.2.3");
  r.set_token("SECRETTOKN");
  *r.add_metricvalues() = Sample(2);
  std::string line = Sprintf("[rpc] request: %v", RequestText(r));
  EXPECT_EQ(line.find("SECRETTOKN"), std::string::npos) << line;
  EXPECT_EQ(line.find("Token"), std::string::npos) << line;
  EXPECT_NE(line.find("SessionId: \"s-1\""), std::string::npos) << line;
  EXPECT_NE(line.find("MetricValues {"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The request itself is unchanged by being logged and can still be sent with its token.
  EXPECT_EQ(r.token(), "SECRETTOKN");

  // Messages without a token print as their plain one-line form.
  vigil3::HeartbeatAliveRequest h;
  h.set_ip("10.1.2.3");
  h.set_count(4);
  EXPECT_EQ(RequestText(h).str(), ShortText(h));
}

// The wire form of a repeated number field may be packed or not; both must read.
TEST(WireForm, MonitorPortsPackedAndUnpacked) {
  // Field 3: packed (wire type 2) holding 22, 8080, 65535; then unpacked (wire type 0).
  const std::string packed("\x1a\x06\x16\x90\x3f\xff\xff\x03", 8);
  // A tag is the field number times 8 plus the wire type: 0x18 is 3 * 8 + 0 and stands before each
  // number, while the packed 0x1a is 3 * 8 + 2 and stands once, followed by the length 6. Numbers
  // have their low seven bits first: 90 3f is 0x10 + 0x3f * 128 = 16 + 8064 = 8080.
  const std::string unpacked("\x18\x16\x18\x90\x3f\x18\xff\xff\x03", 9);
  const std::vector<uint32_t> three = {22, 8080, 65535};
  const std::vector<uint32_t> six = {22, 8080, 65535, 22, 8080, 65535};
  struct Case {
    std::string bytes;
    std::vector<uint32_t> ports;
  } cases[] = {{packed, three}, {unpacked, three}, {unpacked + packed, six}};
  // The last case has both forms in one message; the numbers are appended in the order they
  // arrive, and the second run does not replace the first.
  for (const auto& c : cases) {
    vigil3::MonitorItemsResponse r;
    ASSERT_TRUE(r.ParseFromString(c.bytes));
    EXPECT_EQ(std::vector<uint32_t>(r.monitorports().begin(), r.monitorports().end()), c.ports);
  }
  // What the agent itself would write is the packed form.
  vigil3::MonitorItemsResponse r;
  for (uint32_t p : {22u, 8080u, 65535u}) r.add_monitorports(p);
  EXPECT_EQ(r.SerializeAsString(), packed);
}

// The samples' fields start at number 4, not 1: the first tag 0x22 is 4 * 8 + 2. These numbers are
// the contract with the other end, so renumbering a field makes this test fail even if both JSON
// directions still agree.
TEST(WireForm, MetricValueFieldNumbers) {
  MetricValue m;
  m.set_metric("m");
  m.set_endpoint("e");
  m.set_tags("t");
  m.set_value(1);
  m.set_timestamp(2);
  m.set_metrictype("g");
  m.set_frequency(3);
  // The value has tag 0x39, field 7 with eight fixed bytes, lowest first, so 1.0 ends in f0 3f.
  // The length 25 is given because the zero bytes would otherwise end the text, and the literal is
  // split before "e" to keep it out of the hex escape.
  const std::string want(
      "\x22\x01m\x2a\x01"
      "e\x32\x01t\x39\x00\x00\x00\x00\x00\x00\xf0\x3f\x40\x02\x4a\x01g\x50\x03",
      25);
  EXPECT_EQ(m.SerializeAsString(), want);
  // Empty texts and zero numbers stay off the wire.
  m.clear_tags();
  // The tags take three bytes (tag, length, "t") and the frequency two (tag, number), which makes
  // the 5 bytes missing below.
  m.set_frequency(0);
  EXPECT_EQ(m.SerializeAsString().size(), want.size() - 5);
}

}  // namespace
}  // namespace vigil
