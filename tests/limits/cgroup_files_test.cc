/*
 * Checks how control group directories and files are made, written and removed, with ordinary
 * files in a temporary directory in place of a real cgroup tree. Exact modes are compared, so
 * tests that create entries through the tested calls clear the umask first. MakeGroupDir and
 * WriteGroupFile return a status, while removeFile is judged by its log, its standard output and
 * its standard error.
 */
#include "limits/cgroup_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "procfs/host_tree.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::EntryMode;
using test_support::LogCapture;
using test_support::LogText;

TEST(RemoveFileTest, RemovesTheEntryItselfOnly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes <dir>/g
    bool removed;
    std::string error;  // the reason of a failure
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, true, ""},
      {"empty group", [](const fs::path& d) { fs::create_directory(d / "g"); }, true, ""},
      {"a file", [](const fs::path& d) { std::ofstream(d / "g") << "x"; }, true, ""},
      {"group with a child group stays", [](const fs::path& d) { fs::create_directories(d / "g/child"); }, false,
       "Directory not empty"},
      {"a link to a directory: the link goes, the directory and its files stay",
       [](const fs::path& d) {
         fs::create_directory(d / "target");
         std::ofstream(d / "target/keep") << "x";
         // The relative target is resolved from the directory holding the link, so it means
         // <dir>/target.
         fs::create_directory_symlink("target", d / "g");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    c.make(tmp.path());
    const std::string g = (tmp.path() / "g").string();
    // EntryMode gives 0 for an absent path. Read it before the removal, because the expected
    // report depends on whether there was anything to remove.
    const bool existed = EntryMode(g) != 0;
    LogCapture log;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    removeFile(g);
    // Both captures end before the first check, so a failure message is printed and not swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string text = LogText(log);
    // An absent path counts as removed, since the wanted state already holds.
    EXPECT_EQ(EntryMode(g) == 0, c.removed);
    if (fs::exists(tmp.path() / "target")) {
      EXPECT_EQ(test_support::ReadFile(tmp.path() / "target/keep"), "x");
    }
    if (c.error.empty()) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
      // An absent path is no news; a removal is reported on standard error.
      EXPECT_EQ(err.find("[cgroup][removeFile] remove file: " + g + "\n") != std::string::npos, existed) << err;
    } else {
      const std::string why = "remove " + g + ": " + c.error;
      EXPECT_NE(text.find("[ERROR][cgroup][removeFile]  remove file err: " + why + "\n"), std::string::npos) << text;
      EXPECT_EQ(out, "[cgroup] remove file err: " + why + "\n");
    }
  }
}

TEST(MakeGroupDirTest, MakesRootOnlyDirectoriesThroughLinks) {
  test_support::ScopedUmask umask(0);  // the modes asked for, nothing masked
  test_support::TempDir tmp;
  fs::create_directory(tmp.path() / "cpu,cpuacct");
  // cpu is a link to the joint directory, as on cgroup v1 hosts, so the group must appear inside
  // the link's target.
  fs::create_directory_symlink("cpu,cpuacct", tmp.path() / "cpu");
  ASSERT_TRUE(MakeGroupDir(tmp.str() + "/cpu/vigil3_agent").ok());
  // The parent "memory" does not exist yet and is created on the way.
  ASSERT_TRUE(MakeGroupDir(tmp.str() + "/memory/vigil3_agent").ok());
  ASSERT_TRUE(MakeGroupDir(tmp.str() + "/memory/vigil3_agent").ok());  // there already
  EXPECT_EQ(EntryMode(tmp.path() / "cpu,cpuacct/vigil3_agent"), static_cast<mode_t>(S_IFDIR | 0755));
  EXPECT_EQ(EntryMode(tmp.path() / "memory"), static_cast<mode_t>(S_IFDIR | 0755));
  EXPECT_EQ(EntryMode(tmp.path() / "memory/vigil3_agent"), static_cast<mode_t>(S_IFDIR | 0755));

  tmp.Write("file", "x");
  // The message names the component that failed, not the full path asked for.
  absl::Status st = MakeGroupDir(tmp.str() + "/file/vigil3_agent");
  EXPECT_EQ(st.message(), "mkdir " + tmp.str() + "/file: Not a directory");
  // An existing entry is accepted if it is a directory; a regular file of that name is still an
  // error.
  st = MakeGroupDir(tmp.str() + "/file");
  EXPECT_EQ(st.message(), "mkdir " + tmp.str() + "/file: Not a directory");
}

TEST(WriteGroupFileTest, WritesWholeAndNeverThroughALink) {
  test_support::ScopedUmask umask(0);  // the modes asked for, nothing masked
  test_support::TempDir tmp;
  const std::string f = tmp.str() + "/memory.max";
  ASSERT_TRUE(WriteGroupFile(f, "104857600").ok());
  // The shorter value must replace the whole content: written over the old one without truncation,
  // 1048576 would leave the last two zeros and read 104857600 again.
  ASSERT_TRUE(WriteGroupFile(f, "1048576").ok());
  EXPECT_EQ(test_support::ReadFile(f), "1048576");
  EXPECT_EQ(EntryMode(f), static_cast<mode_t>(S_IFREG | 0644));

  tmp.Write("elsewhere", "keep");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "cgroup.procs");
  absl::Status st = WriteGroupFile(tmp.str() + "/cgroup.procs", "42");
  EXPECT_FALSE(st.ok());
  // The link must not be followed, so the open itself fails; the reason after the prefix is not
  // pinned.
  EXPECT_EQ(st.message().substr(0, 5), "open ");
  EXPECT_EQ(test_support::ReadFile(tmp.path() / "elsewhere"), "keep");

  fs::create_directory(tmp.path() / "dir");
  st = WriteGroupFile(tmp.str() + "/dir", "42");
  EXPECT_EQ(st.message(), "open " + tmp.str() + "/dir: Is a directory");
}

}  // namespace
}  // namespace vigil
