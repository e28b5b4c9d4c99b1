#include "log/stderr_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "log/logger.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

// A console line is written by the call that logs it: nothing waits for a flush or a
// writer task.
TEST(StderrSinkTest, EachLineIsWrittenByItsCall) {
  TempDir dir;
  const auto path = dir.path() / "console";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ManualClock clock(SysTime(std::chrono::seconds(1704445384)));
  setenv("TZ", "UTC", 1);
  tzset();
  {
    Logger console(std::make_shared<StderrSink>(fd), "", kLstdFlags, clock);
    console.Output(kInfo, "[test] one");
    EXPECT_EQ(ReadFile(path), "[2024-01-05 09:03:04.0] [INFO][test] one\n");
    console.Output(kWarn, "[test] two\n");
    EXPECT_EQ(ReadFile(path), "[2024-01-05 09:03:04.0] [INFO][test] one\n[2024-01-05 09:03:04.0] [WARN][test] two\n");
    console.Stop();
    console.Output(kError, "[test] after the stop");
  }
  EXPECT_EQ(ReadFile(path).find("after the stop"), std::string::npos);
  ::close(fd);  // the sink does not own it
}

}  // namespace
}  // namespace vigil
