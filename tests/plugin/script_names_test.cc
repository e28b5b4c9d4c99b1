// Splitting the script lists, the file names accepted from the server, and the paths
// built from them.
#include "plugin/script_names.h"

#include <gtest/gtest.h>

namespace vigil {
namespace {

TEST(ScriptNamesTest, SplitKeepsEveryPiece) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // A text with n commas gives n + 1 pieces: the empty text gives one empty piece, ",," gives
  // three. Blanks around a name stay part of it.
  const Case cases[] = {
      {"a.sh", {"a.sh"}},   {"a.sh,b.py", {"a.sh", "b.py"}}, {"", {""}}, {"a.sh,", {"a.sh", ""}},
      {",,", {"", "", ""}}, {" a.sh , b", {" a.sh ", " b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitScripts(c.text), c.pieces) << c.text;
}

TEST(ScriptNamesTest, OnlyPlainFileNamesAreAccepted) {
  struct Case {
    std::string name;
    bool plain;
  };
  // The last name is built with its length, 3, because a conversion from the bare literal would
  // end at the NUL and test only "a", which is plain.
  const Case cases[] = {
      {"a.sh", true},    {".hidden", true},   {"..x", true}, {"a b", true},
      {"", false},       {".", false},        {"..", false}, {"../x.sh", false},
      {"/etc/x", false}, {"sub/x.sh", false}, {"x/", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainFileName(c.name), c.plain) << c.name;
}

TEST(ScriptNamesTest, PathsStayInsideTheDirectory) {
  EXPECT_EQ(PluginPath("/opt/plugins/", "a.sh"), "/opt/plugins/a.sh");
  // A directory given without its final slash gets one, so both spellings lead to the same path.
  EXPECT_EQ(PluginPath("/opt/plugins", "a.sh"), "/opt/plugins/a.sh");
  EXPECT_EQ(PluginPath("./plugins/", "a.sh"), "./plugins/a.sh");
}

}  // namespace
}  // namespace vigil
