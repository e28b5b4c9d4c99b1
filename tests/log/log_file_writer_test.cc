#include "log/log_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace vigil {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

int OpenNew(const std::filesystem::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }

// A switch is queued like a line: the lines before it go to the old file, the lines
// after it to the new one, whatever the writer has done so far.
TEST(LogFileWriterTest, ASwitchSplitsTheLinesWhereItWasQueued) {
  TempDir dir;
  LogFileWriter w(OpenNew(dir.path() / "a"), true);
  std::string want_a, want_b;
  for (int i = 0; i < 1500; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    if (i == 700) {
      ASSERT_TRUE(w.SwitchTo(OpenNew(dir.path() / "b"), true));
    }
    w.Write(line);
    (i < 700 ? want_a : want_b) += line;
  }
  w.Flush();
  EXPECT_EQ(w.Queued(), 0);
  EXPECT_EQ(ReadFile(dir.path() / "a"), want_a);
  EXPECT_EQ(ReadFile(dir.path() / "b"), want_b);
  w.Stop();
  EXPECT_FALSE(w.TryWrite("after the stop\n"));
  int fd = OpenNew(dir.path() / "c");
  EXPECT_FALSE(w.SwitchTo(fd, true));  // still the caller's
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(ReadFile(dir.path() / "b"), want_b);
}

}  // namespace
}  // namespace vigil
