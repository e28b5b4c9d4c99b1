/*
 * Checks which member a hash ring picks for a key. Members join through Add; Get hashes the key
 * with Crc32 and returns the owner of the first point above that hash, going back to the smallest
 * point past the end. Each test builds its own rings, and the expected owners hold only while the
 * hash and the text of the points stay as they are.
 */
#include "rpc/hash_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vigil {
namespace {

TEST(HashRing, Crc32IsTheIeeeChecksum) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

TEST(HashRing, EmptyRingIsAnError) {
  HashRing ring;
  std::string member, err;
  EXPECT_FALSE(ring.Get("10.0.0.1", member, err));
  EXPECT_EQ(err, "empty circle");
}

TEST(HashRing, OneMemberOwnsEveryKey) {
  HashRing ring;
  ring.Add("10.1.1.1:6030");
  for (const char* key : {"10.0.0.1", "10.0.0.2", "", "192.168.1.200"}) {
    std::string member, err;
    ASSERT_TRUE(ring.Get(key, member, err));
    EXPECT_EQ(member, "10.1.1.1:6030");
  }
}

// Expected owners computed independently (Python's zlib.crc32 over the same texts).
TEST(HashRing, ChoosesTheFirstPointStrictlyAboveTheKey) {
  HashRing ring;
  for (const char* m : {"10.1.1.1:6030", "10.1.1.2:6030", "10.1.1.3:6030"}) ring.Add(m);
  struct Case {
    const char* key;
    const char* owner;
  } cases[] = {
      {"10.0.0.1", "10.1.1.2:6030"},
      {"10.0.0.2", "10.1.1.3:6030"},
      {"10.0.0.3", "10.1.1.2:6030"},
      {"192.168.1.200", "10.1.1.3:6030"},
      // Hashes above the largest point wrap to the smallest one.
      {"10.0.0.54", "10.1.1.1:6030"},
      // The text of a point hashes onto that very point; the next point owns it.
      {"010.1.1.1:6030", "10.1.1.2:6030"},
      {"010.1.1.2:6030", "10.1.1.1:6030"},
  };
  for (const auto& c : cases) {
    std::string member, err;
    ASSERT_TRUE(ring.Get(c.key, member, err));
    EXPECT_EQ(member, c.owner) << c.key;
  }
}

TEST(HashRing, AddingAServerMovesOnlyKeysToIt) {
  std::vector<std::string> members = {"10.1.1.1:6030", "10.1.1.2:6030", "10.1.1.3:6030"};
  std::vector<std::string> more = members;
  more.push_back("10.1.1.4:6030");
  HashRing before, after;
  for (const auto& m : members) before.Add(m);
  for (const auto& m : more) after.Add(m);
  int moved = 0;
  for (int h = 0; h < 500; ++h) {
    std::string key = "10.2." + std::to_string(h / 250) + "." + std::to_string(h % 250);
    std::string a, b, err;
    ASSERT_TRUE(before.Get(key, a, err));
    ASSERT_TRUE(after.Get(key, b, err));
    if (a != b) {
      EXPECT_EQ(b, "10.1.1.4:6030");
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, 500);
}

}  // namespace
}  // namespace vigil
