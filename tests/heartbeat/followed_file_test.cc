// Which entries under the followed log's name are opened: a regular file, a symbolic link
// of root or the agent's own user (also a relative one, and a chain of them); and which
// are refused: a link that belongs to another user, also further down a chain. Links of
// another user are made with lchown, which needs root: those cases are skipped otherwise.
#include "heartbeat/followed_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr uid_t kOtherUid = 65534;

// One link to make before the open: at `at` (relative to the test's directory), naming
// `target` as written, owned by another user when `other`.
struct Link {
  const char* at;
  const char* target;
  bool other;
};

struct OpenCase {
  const char* name;
  std::vector<Link> links;
  const char* open;      // the path opened, relative to the test's directory
  const char* content;   // what is read through it; null: refused as another user's link
  bool missing = false;  // NotFound instead
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFollowedFileTest : public ::testing::TestWithParam<OpenCase> {};

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_P(OpenFollowedFileTest, FollowsOnlyLinksOfRootOrTheAgentsUser) {
  const OpenCase& c = GetParam();
  TempDir dir;
  dir.Write("messages", "the log\n");
  dir.Write("private/secret", "root only\n");
  fs::create_directories(dir.path() / "links");
  for (const Link& l : c.links) {
    const fs::path at = dir.path() / l.at;
    const std::string target =
        std::string(l.target).find("$DIR") == 0 ? dir.str() + std::string(l.target).substr(4) : std::string(l.target);
    fs::create_symlink(target, at);
    if (l.other && ::lchown(at.c_str(), kOtherUid, kOtherUid) != 0) {
      GTEST_SKIP() << "cannot give a link to uid " << kOtherUid << " (not root)";
    }
  }
  const std::string path = (dir.path() / c.open).string();
  absl::StatusOr<int> fd = OpenFollowedFile(path);
  if (c.missing) {
    EXPECT_TRUE(absl::IsNotFound(fd.status())) << fd.status();
    return;
  }
  if (!c.content) {
    ASSERT_FALSE(fd.ok()) << "read: " << ReadAll(*fd);
    EXPECT_TRUE(IsRefusedLink(fd.status())) << fd.status();
    EXPECT_EQ(fd.status().message().substr(0, 5 + path.size()), "open " + path) << fd.status();
    EXPECT_NE(fd.status().message().find("uid " + std::to_string(kOtherUid)), absl::string_view::npos);
    return;
  }
  ASSERT_TRUE(fd.ok()) << fd.status();
  EXPECT_EQ(ReadAll(*fd), c.content);
  ::close(*fd);
}

const OpenCase kOpenCases[] = {
    {"RegularFile", {}, "messages", "the log\n"},
    {"OwnLinkAbsolute", {{"links/messages", "$DIR/messages", false}}, "links/messages", "the log\n"},
    {"OwnLinkRelativeToItsDirectory", {{"links/messages", "../messages", false}}, "links/messages", "the log\n"},
    {"ChainOfOwnLinks", {{"links/a", "../messages", false}, {"links/b", "a", false}}, "links/b", "the log\n"},
    {"OtherUsersLink", {{"links/messages", "$DIR/private/secret", true}}, "links/messages", nullptr},
    {"OtherUsersLinkFurtherDownTheChain",
     {{"links/a", "$DIR/private/secret", true}, {"links/b", "a", false}},
     "links/b",
     nullptr},
    {"OwnLinkToAnOtherUsersLinkInAnotherDirectory",
     {{"private/link", "secret", true}, {"links/b", "../private/link", false}},
     "links/b",
     nullptr},
    {"NothingThere", {}, "links/none", nullptr, true},
    {"DanglingOwnLink", {{"links/messages", "../gone", false}}, "links/messages", nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Entries, OpenFollowedFileTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(OpenFollowedFile, ALoopOfLinksEndsInAnError) {
  TempDir dir;
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  absl::StatusOr<int> fd = OpenFollowedFile((dir.path() / "a").string());
  ASSERT_FALSE(fd.ok());
  EXPECT_FALSE(IsRefusedLink(fd.status()));
}

}  // namespace
}  // namespace vigil
