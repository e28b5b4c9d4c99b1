/*
 * Checks how the ZooKeeper credential file is located and loaded, using real files in a temporary
 * directory. ZkAuthPath derives the file's path from the configuration path, and LoadZkAuth turns
 * that file into one of three outcomes: a credential, an OK status holding no value when the file
 * is absent, or an error. The two table-driven tests separate the reasons for refusal: one varies
 * the content under a fixed mode, the other varies mode and file type under fixed valid content.
 */
#include "discovery/zk_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ZkAuthFile, LivesBesideTheConfigurationFile) {
  EXPECT_EQ(ZkAuthPath("/opt/agent/etc/cfg.json"), "/opt/agent/etc/zk.auth");
  // A bare file name has no directory part, so the result is bare too, with no "./" or "/" put
  // before it.
  EXPECT_EQ(ZkAuthPath("cfg.json"), "zk.auth");
}

TEST(ZkAuthFile, AbsentMeansNoCredential) {
  TempDir dir;
  absl::StatusOr<std::optional<ZkAuth>> auth = LoadZkAuth((dir.path() / "zk.auth").string());
  ASSERT_TRUE(auth.ok()) << auth.status();
  // Callers have two levels to check: ok() is true here although there is no ZkAuth to
  // dereference.
  EXPECT_FALSE(auth->has_value());
  EXPECT_FALSE(ZkAuth().enabled());
}

// One line user:password, its line end not part of it; anything else is refused with a
// message that names the file and never repeats what it holds.
TEST(ZkAuthFile, ReadsOneCredentialLineAndNeverEchoesABadOne) {
  TempDir dir;
  const std::string malformed = " does not hold one line user:password";
  struct Case {
    const char* what;
    std::string content;
    std::string credential;  // empty: refused
    std::string error;
  } cases[] = {
      {"plain", "agent:s3cret", "agent:s3cret", ""},
      {"line end", "agent:s3cret\n", "agent:s3cret", ""},
      {"CR LF", "agent:s3cret\r\n", "agent:s3cret", ""},
      {"colon in the password", "agent:pa:ss word\n", "agent:pa:ss word", ""},
      {"no colon", "agents3cret\n", "", malformed},
      {"empty user", ":s3cret\n", "", malformed},
      {"empty password", "agent:\n", "", malformed},
      {"empty file", "", "", malformed},
      {"blank line", "\n", "", malformed},
      {"two lines", "agent:s3cret\nother:s3cret\n", "", malformed},
      {"too large", "agent:s3cret" + std::string(5000, 'x'), "", " is too large to hold one credential line"},
  };
  // The oversized case is 12 + 5000 = 5012 bytes on one line with a user and a password, so only
  // its size can get it refused.
  for (const auto& c : cases) {
    const std::string path = dir.Write("zk.auth", c.content).string();
    // Mode 0600 rules out a refusal over permissions, leaving the content as the only cause.
    fs::permissions(path, fs::perms(0600));
    absl::StatusOr<std::optional<ZkAuth>> auth = LoadZkAuth(path);
    if (c.credential.empty()) {
      ASSERT_FALSE(auth.ok()) << c.what;
      const std::string err(auth.status().message());
      // The whole message is compared, so it must start with the path exactly as it was passed in.
      EXPECT_EQ(err, path + c.error) << c.what;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << c.what << ": " << err;
      continue;
    }
    ASSERT_TRUE(auth.ok()) << c.what << ": " << auth.status();
    ASSERT_TRUE(auth->has_value()) << c.what;
    EXPECT_EQ((*auth)->scheme, "digest");
    EXPECT_EQ((*auth)->credential, c.credential) << c.what;
    EXPECT_TRUE((*auth)->enabled());
  }
}

// Only a regular file that its owner alone may access holds the credential: 0600 or
// stricter.
TEST(ZkAuthFile, RefusesFilesOthersMayAccessOrThatAreNotRegular) {
  TempDir dir;
  fs::create_directory(dir.path() / "adir");
  // The fifo has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::string open_to_others = ": other users may access it; make it readable by the agent only (chmod 600)";
  struct Case {
    const char* name;
    fs::perms mode;  // for regular files
    std::string error;
  } cases[] = {
      {"a600", fs::perms(0600), ""},
      {"a400", fs::perms(0400), ""},
      {"a644", fs::perms(0644), " has mode 0644" + open_to_others},
      {"a640", fs::perms(0640), " has mode 0640" + open_to_others},
      {"a604", fs::perms(0604), " has mode 0604" + open_to_others},
      {"a660", fs::perms(0660), " has mode 0660" + open_to_others},
      {"adir", fs::perms::none, " is not a regular file"},
      {"fifo", fs::perms::none, " is not a regular file"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    // The directory and the fifo already exist and skip this step, which is why their mode in the
    // table is unused.
    if (!fs::exists(path)) {
      dir.Write(c.name, "agent:s3cret\n");
      // Setting the mode explicitly after the write keeps the umask from altering the case.
      fs::permissions(path, c.mode);
    }
    absl::StatusOr<std::optional<ZkAuth>> auth = LoadZkAuth(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(auth.ok()) << c.name << ": " << auth.status();
      ASSERT_TRUE(auth->has_value()) << c.name;
      EXPECT_EQ((*auth)->credential, "agent:s3cret");
    } else {
      ASSERT_FALSE(auth.ok()) << c.name;
      const std::string err(auth.status().message());
      EXPECT_EQ(err, path.string() + c.error) << c.name;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil
