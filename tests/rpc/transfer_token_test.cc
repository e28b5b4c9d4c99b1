/*
 * Checks where the token file is expected and which files LoadTransferToken accepts. The loader
 * returns the ten digits, or a status that names the path and the reason but not the content; a
 * file its group may access loads with a warning. Real files with explicit modes are used, because
 * the file's type and permission bits decide the outcome before its text matters.
 */
#include "rpc/transfer_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The file name is replaced and the directory kept; a bare name stays relative.
TEST(TransferToken, LivesBesideTheConfigurationFile) {
  EXPECT_EQ(TransferTokenPath("/opt/agent/etc/cfg.json"), "/opt/agent/etc/transfer.token");
  EXPECT_EQ(TransferTokenPath("cfg.json"), "transfer.token");
}

// Blanks and line ends around the digits are dropped, but the rest must be exactly ten digits.
TEST(TransferToken, ReadsTenDigitsAndNeverEchoesABadValue) {
  TempDir dir;
  struct Case {
    const char* content;
    bool ok;
    const char* token;
  } cases[] = {
      {"0123456789\n", true, "0123456789"},
      {"  9876543210 \r\n", true, "9876543210"},
      {"s3cr3t-value", false, ""},
      {"12345", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto path = dir.Write("transfer.token", c.content).string();
    // Set explicitly, because a mode left to the umask could let others read the file, and the
    // loader would then refuse it for that reason.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    absl::StatusOr<std::string> token = LoadTransferToken(path);
    EXPECT_EQ(token.ok(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*token, c.token);
    } else {
      std::string err(token.status().message());
      EXPECT_EQ(err, path + " does not hold a token of 10 decimal digits");
      // An empty text is found in any string, so the search makes sense only for non-empty
      // content.
      if (*c.content) {
        EXPECT_EQ(err.find(c.content), std::string::npos) << err;
      }
    }
  }
  std::string absent = (dir.path() / "absent").string();
  absl::StatusOr<std::string> token = LoadTransferToken(absent);
  EXPECT_FALSE(token.ok());
  EXPECT_EQ(std::string(token.status().message()), "open " + absent + ": No such file or directory");
}

// Only a regular file that other users cannot access holds the token; group access is
// accepted with a warning.
TEST(TransferToken, RefusesFilesOthersMayAccessOrThatAreNotRegular) {
  TempDir dir;
  fs::create_directory(dir.path() / "adir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did so
  // before checking the type would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::perms mode;  // for regular files
    // This and the warning are the text after the path; a case has at most one of them.
    std::string error;
    std::string warning;
  } cases[] = {
      {"t600", fs::perms(0600), "", ""},
      {"t400", fs::perms(0400), "", ""},
      {"t640", fs::perms(0640), "", " has mode 0640: its group may read it; chmod 600 keeps it to the agent"},
      {"t644", fs::perms(0644),
       " has mode 0644: other users may access it; make it readable by the agent only (chmod 600)", ""},
      {"t602", fs::perms(0602),
       " has mode 0602: other users may access it; make it readable by the agent only (chmod 600)", ""},
      {"adir", fs::perms::none, " is not a regular file", ""},
      {"fifo", fs::perms::none, " is not a regular file", ""},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    // The directory and the FIFO already exist and keep their own modes.
    if (!fs::exists(path)) {
      dir.Write(c.name, "0123456789\n");
      fs::permissions(path, c.mode);
    }
    std::string warning;
    absl::StatusOr<std::string> token = LoadTransferToken(path.string(), &warning);
    if (c.error.empty()) {
      ASSERT_TRUE(token.ok()) << c.name << ": " << token.status();
      EXPECT_EQ(*token, "0123456789");
      // For 0640 the token is still returned and the warning filled; for 0600 and 0400 it stays
      // empty.
      EXPECT_EQ(warning, c.warning.empty() ? "" : path.string() + c.warning) << c.name;
    } else {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_EQ(std::string(token.status().message()), path.string() + c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil
