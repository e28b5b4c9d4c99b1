/*
 * Checks how files and directories are opened or created when something unexpected may already sit
 * at the path. One group plants links, a FIFO, a directory or another user's file and expects a
 * refusal that leaves the entry untouched. The other covers the normal path: creation with the
 * requested mode, appending on a second open, and missing parents. Refusals are told apart from
 * plain absence through IsNotOwnFile and the NotFound status. Modes are compared under a cleared
 * umask, so the results don't depend on the environment.
 */
#include "util/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::ScopedUmask;
using test_support::TempDir;

// A file outside the directory the agent writes to, readable by its owner only.
fs::path Secret(const TempDir& tmp) {
  fs::path p = tmp.Write("outside/secret", "root:secret\n");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

TEST(PrivateFile, EntriesThatAreNotOurFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& secret)> plant;
    mode_t kind;  // the entry's type, which must stay as it was
  } cases[] = {
      {"symbolic link to a file", [](const fs::path& n, const fs::path& s) { fs::create_symlink(s, n); }, S_IFLNK},
      {"dangling symbolic link",
       [](const fs::path& n, const fs::path& s) { fs::create_symlink(s.parent_path() / "absent", n); }, S_IFLNK},
      {"symbolic link to a directory",
       [](const fs::path& n, const fs::path& s) { fs::create_directory_symlink(s.parent_path(), n); }, S_IFLNK},
      {"hard link to a file", [](const fs::path& n, const fs::path& s) { fs::create_hard_link(s, n); }, S_IFREG},
      {"FIFO", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, S_IFIFO},
      {"directory", [](const fs::path& n, const fs::path&) { fs::create_directory(n); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path secret = Secret(tmp);
    const fs::path name = tmp.path() / "spool" / "1700000000";
    // Only the parent is made, because the planting step has to create the final name itself.
    fs::create_directories(name.parent_path());
    c.plant(name, secret);

    absl::StatusOr<int> fd = OpenForAppend(name.string(), 0600, /*read=*/true);
    ASSERT_FALSE(fd.ok()) << c.what;
    EXPECT_TRUE(IsNotOwnFile(fd.status())) << c.what << ": " << fd.status();
    // The message has to begin with the operation and the full path, so a log line shows which
    // entry was refused.
    EXPECT_TRUE(std::string(fd.status().message()).starts_with("open " + name.string() + ": ")) << fd.status();
    fd = OpenExisting(name.string(), O_RDONLY);
    ASSERT_FALSE(fd.ok()) << c.what;
    EXPECT_TRUE(IsNotOwnFile(fd.status())) << c.what << ": " << fd.status();
    EXPECT_TRUE(IsNotOwnFile(CheckOwnFile(name.string()))) << c.what;

    EXPECT_EQ(ReadFile(secret), "root:secret\n") << c.what;
    EXPECT_EQ(test_support::EntryMode(secret) & 07777, 0600u) << c.what;
    // The symbolic link cases expect S_IFLNK, so the mode must be that of the entry itself and not
    // of its target.
    EXPECT_EQ(test_support::EntryMode(name) & S_IFMT, c.kind) << c.what;
    // Matters for the dangling link: an open that followed it with O_CREAT would have created the
    // target.
    EXPECT_FALSE(fs::exists(secret.parent_path() / "absent")) << c.what;
  }
}

TEST(PrivateFile, OpenForAppendCreatesPrivateAndAppendsToOurOwn) {
  // With an inherited umask of 077, a request for 0640 would end as 0600 and the mode check below
  // would fail.
  ScopedUmask mask(0);
  TempDir tmp;
  const fs::path p = tmp.path() / "log.txt";
  // The first pass creates the file and the second finds it there; truncating instead of appending
  // would leave just "two".
  for (const char* text : {"one\n", "two\n"}) {
    absl::StatusOr<int> fd = OpenForAppend(p.string(), 0640);
    ASSERT_TRUE(fd.ok()) << fd.status();
    ASSERT_EQ(::write(*fd, text, 4), 4);
    // Later reads and writes on the descriptor must block as usual, and it must not leak into a
    // program started with exec.
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*fd);
  }
  EXPECT_EQ(ReadFile(p), "one\ntwo\n");
  EXPECT_EQ(test_support::EntryMode(p) & 07777, 0640u);
  EXPECT_TRUE(CheckOwnFile(p.string()).ok());

  absl::StatusOr<int> fd = OpenExisting((tmp.path() / "absent").string(), O_RDONLY);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(absl::IsNotFound(fd.status())) << fd.status();
  EXPECT_FALSE(IsNotOwnFile(fd.status()));
  // A missing parent is reported as NotFound too; opening for append does not create directories.
  fd = OpenForAppend((tmp.path() / "no-dir" / "f").string(), 0600);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(absl::IsNotFound(fd.status())) << fd.status();
}

TEST(PrivateFile, AFileOfAnotherUserIsRefused) {
  // Only root can chown a file to someone else. Root also passes ordinary permission checks, so
  // the refusal below can't come from the file's mode bits.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away";
  TempDir tmp;
  fs::path p = tmp.Write("1700000000", "theirs\n");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  absl::StatusOr<int> fd = OpenForAppend(p.string(), 0600);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(IsNotOwnFile(fd.status())) << fd.status();
  EXPECT_EQ(ReadFile(p), "theirs\n");
}

TEST(PrivateFile, MakePrivateDirCreatesEveryMissingLevelPrivate) {
  // A umask of 027 would turn even a 0777 mkdir into 0750 and hide a wrong mode; with 0 the 0750
  // must come from the call itself.
  ScopedUmask mask(0);
  TempDir tmp;
  fs::create_directory(tmp.path() / "kept");
  // 0755 differs from the 0750 given to new levels, so a change to the existing directory would
  // show.
  fs::permissions(tmp.path() / "kept", fs::perms(0755));
  const fs::path deep = tmp.path() / "kept" / "a" / "b";
  // The trailing slash must not stop the last level, "b", from being created.
  ASSERT_TRUE(MakePrivateDir(deep.string() + "/").ok());
  EXPECT_EQ(test_support::EntryMode(tmp.path() / "kept") & 07777, 0755u);  // an existing directory is not changed
  EXPECT_EQ(test_support::EntryMode(tmp.path() / "kept" / "a") & 07777, 0750u);
  EXPECT_EQ(test_support::EntryMode(deep) & 07777, 0750u);
  EXPECT_TRUE(MakePrivateDir(deep.string()).ok());

  // A directory reached through a link an administrator set up is used.
  fs::create_directory_symlink(deep, tmp.path() / "linked");
  EXPECT_TRUE(MakePrivateDir((tmp.path() / "linked").string()).ok());

  tmp.Write("file", "x");
  // "file" is a regular file, so nothing can be created beneath it; the error still names the
  // whole path that was asked for.
  absl::Status st = MakePrivateDir((tmp.path() / "file" / "sub").string());
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(std::string(st.message()).starts_with("mkdir " + (tmp.path() / "file" / "sub").string() + ": ")) << st;
}

}  // namespace
}  // namespace vigil
