/*
 * Pins how LoggedBody turns arbitrary bytes into text that fits on one log line. Control
 * characters and bytes that are not valid UTF-8 become visible escapes, valid characters pass
 * unchanged, and long text is cut and followed by a note with its size. A table fixes single cases
 * and the edges of the cut, and a second test feeds in every byte value to check the bounds as a
 * whole.
 */
#include "log/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vigil {
namespace {

// The limit counts the escaped output, the note counts the input: 1023 letters and a line feed are
// 1024 bytes in, but 1025 out, so the escape is dropped whole and the note says 1024. A backslash
// is not escaped, so a real line feed and the two characters backslash and n look the same in the
// log.
TEST(LoggedBody, EscapesWhatCouldBreakALineAndCutsLongText) {
  const std::string k1023(1023, 'a');
  const std::string k1024(1024, 'a');
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain JSON", R"([{"metric":"a.b.c","value":1}])", R"([{"metric":"a.b.c","value":1}])"},
      {"line feed", "x\n[INFO] forged", "x\\n[INFO] forged"},
      {"carriage return", "x\r[INFO] forged", "x\\r[INFO] forged"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape and other controls", "\x1b[2J\x01\x1f", "\\x1b[2J\\x01\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash stays", "a\\nb", "a\\nb"},
      {"valid UTF-8 of 2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"C1 control",
       "a\xc2\x9b"
       "b",
       "a\\xc2\\x9bb"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"invalid lead bytes", "\xc0\xaf\xff\xfe", "\\xc0\\xaf\\xff\\xfe"},
      {"overlong 3-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut short by the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"exactly 1024 bytes", k1024, k1024},
      {"1025 bytes", k1024 + "b", k1024 + "...(1025 bytes)"},
      {"a character across the cut stays whole", k1023 + "\xc3\xa9" + "tail", k1023 + "...(1029 bytes)"},
      {"a character that ends at the cut", k1023.substr(1) + "\xc3\xa9" + "tail",
       k1023.substr(1) + "\xc3\xa9...(1028 bytes)"},
      {"an escape across the cut stays whole", k1023 + "\n", k1023 + "...(1024 bytes)"},
      {"an invalid byte at the cut", k1023 + "\xff", k1023 + "...(1024 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggedBody(c.in), c.want) << c.what;
  }
}

TEST(LoggedBody, AnyTextGivesOneBoundedLine) {
  // Every byte value, many times over: no line end, no control byte, bounded size.
  std::string all;
  // 64 rounds of 256 values make the 16384 bytes that the note must name.
  for (int round = 0; round < 64; ++round) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  }
  std::string out = LoggedBody(all);
  EXPECT_LE(out.size(), kLoggedBodyLimit + std::string("...(16384 bytes)").size());
  EXPECT_TRUE(out.ends_with("...(16384 bytes)")) << out.substr(out.size() - 40);
  // Read as unsigned: where char is signed, a byte above 0x7f would be negative and count as a
  // control character here.
  for (unsigned char c : out) {
    EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
    EXPECT_LT(c, 0x80);  // the only bytes above 0x7f in the input are not valid UTF-8 sequences
  }
}

}  // namespace
}  // namespace vigil
