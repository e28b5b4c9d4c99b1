/*
 * Fixes how CheckRegexpList judges a text by a list of patterns, and how PerSection reuses what it
 * built from a config section. The flag gives the list its role: with true a text passes if some
 * pattern matches, with false if none does. Counted does nothing but count its constructions,
 * which makes reuse visible.
 */
#include "collect/regexp_list.h"

#include <gtest/gtest.h>

#include "procfs/host_tree.h"

namespace vigil {
namespace {

TEST(CheckRegexpListTest, WhiteAndBlackLists) {
  struct Case {
    std::vector<std::string> patterns;
    bool flag;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {{}, true, "sda", false},  // an empty white list lets nothing through
      {{}, false, "sda", true},  // an empty black list stops nothing
      {{"^sd", "^nvme"}, true, "nvme0n1", true},
      {{"^sd", "^nvme"}, true, "dm-0", false},
      {{"^sda$"}, false, "sda", false},
      {{"^sda$"}, false, "sda1", true},
      {{"da"}, true, "sda", true},  // searched anywhere in the text
      {{"^/dev/"}, true, "/dev/sda1", true},
      {{"^SD"}, true, "sda", false},
  };
  for (const auto& c : cases) {
    RegexpList list(c.patterns);
    EXPECT_EQ(CheckRegexpList(c.text, list, c.flag), c.want)
        << ::testing::PrintToString(c.patterns) << " " << c.flag << " " << c.text;
  }
}

TEST(CheckRegexpListTest, APatternThatDoesNotCompileMatchesNothing) {
  test_support::LogCapture log;
  RegexpList list({"sd[", "^nvme"});
  EXPECT_TRUE(CheckRegexpList("nvme0n1", list, true));
  // The text equals the broken pattern letter for letter, so falling back to a plain comparison
  // would show here.
  EXPECT_FALSE(CheckRegexpList("sd[", list, true));
  EXPECT_TRUE(CheckRegexpList("sda", list, false));
  RegexpList only_bad({"sd["});
  EXPECT_FALSE(CheckRegexpList("sda", only_bad, true));  // not an empty list
  // Four checks ran on two lists that hold "sd[", so 2 means one message for each list and not for
  // each check.
  EXPECT_EQ(test_support::CountOf(test_support::LogText(log),
                                  "[ERROR][funcs][CheckRegexpList] regexp sd[ does not compile, it "
                                  "matches nothing: missing ]: ["),
            2u);
}

struct Counted {
  explicit Counted(const DiskStatsConfig&) { ++built; }
  // Not reset anywhere, so the exact counts below need this to be the only test that builds a
  // Counted.
  static inline int built = 0;
};

TEST(PerSectionTest, CompilesOncePerSection) {
  PerSection<DiskStatsConfig, Counted> cache;
  auto a = std::make_shared<const DiskStatsConfig>();
  auto first = cache.Get(a);
  EXPECT_EQ(cache.Get(a), first);
  EXPECT_EQ(Counted::built, 1);
  // Equal to a in content and alive at the same time, so only the identity of the section can tell
  // them apart.
  auto b = std::make_shared<const DiskStatsConfig>();
  EXPECT_NE(cache.Get(b), first);
  EXPECT_EQ(Counted::built, 2);
  cache.Get(nullptr);  // an absent section is an empty one
  EXPECT_EQ(Counted::built, 3);
}

}  // namespace
}  // namespace vigil
