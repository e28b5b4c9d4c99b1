/*
 * Checks SubstringSet against a plain search with string_view::find, first on chosen cases and
 * then on generated words. FindIn must report the index of each needle that occurs in the text,
 * once however often it occurs, and AnyIn whether there is one at all. Found and Naive both give
 * ascending indices, so their results compare directly.
 */
#include "collect/substring_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace vigil {
namespace {

// What FindIn must give: the needles that std::string_view::find finds.
std::vector<uint32_t> Naive(const std::vector<std::string_view>& needles, std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < needles.size(); ++i) {
    // Works by index, so equal needles each get an entry. An empty needle is found at position 0
    // even in an empty text.
    if (text.find(needles[i]) != std::string_view::npos) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

std::vector<uint32_t> Found(const SubstringSet& set, std::string_view text) {
  std::vector<uint32_t> out;
  set.FindIn(text, out);
  // Only the order is evened out. Repeats are kept, so a needle reported twice fails the
  // comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SubstringSetTest, FindsEveryNeedleOnceAsFindWould) {
  struct Case {
    std::string name;
    std::vector<std::string_view> needles;
    std::vector<std::string_view> texts;
  };
  // In "ushers" the needles 0, 1 and 3 occur. "he" ends at the same letter as "she", so one
  // position has to report both.
  const Case cases[] = {
      {"overlapping needles", {"he", "she", "his", "hers"}, {"ushers", "ahishers", "h", "", "shehe"}},
      {"a needle that is a suffix of another", {"80", "8080", ":80", "0"}, {"0.0.0.0:8080", "*:80", ":8", "x80x"}},
      {"equal needles are kept apart", {"nginx", "nginx", "ngin"}, {"-c /etc/nginx.conf", "ngi"}},
      {"an empty needle occurs everywhere", {"", "a"}, {"", "b", "a"}},
      {"repeated letters", {"a", "aa", "aaa", "aaaa"}, {"aaa", "baab", "a a a"}},
      {"bytes above 0x7f and controls",
       {"\xc3\xa9t\xc3\xa9", "\n", "\x01\x02"},
       {"l'\xc3\xa9t\xc3\xa9", "a\nb", "\x01"}},
      {"no needles", {}, {"anything"}},
  };
  for (const auto& c : cases) {
    const SubstringSet set(c.needles);
    for (std::string_view text : c.texts) {
      EXPECT_EQ(Found(set, text), Naive(c.needles, text)) << c.name << ": " << text;
      EXPECT_EQ(set.AnyIn(text), !Naive(c.needles, text).empty()) << c.name << ": " << text;
    }
  }
}

// Small alphabets make many partial matches and failure steps.
TEST(SubstringSetTest, AgreesWithFindOnGeneratedTexts) {
  // The fixed seed repeats the same words on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  auto word = [&](size_t max_len) {
    // Both bounds are included, so empty needles and empty texts can turn up as well.
    std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), 'a');
    for (char& ch : s) ch = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng));
    return s;
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> owned;
    for (int i = 0; i < 40; ++i) owned.push_back(word(6));
    // Views are taken only once owned is complete: growing the vector moves its strings, and a
    // short string may keep its characters inside itself, so earlier views would dangle.
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    const SubstringSet set(needles);
    for (int t = 0; t < 20; ++t) {
      const std::string text = word(60);
      ASSERT_EQ(Found(set, text), Naive(needles, text)) << text;
      ASSERT_EQ(set.AnyIn(text), !Naive(needles, text).empty()) << text;
    }
  }
}

}  // namespace
}  // namespace vigil
