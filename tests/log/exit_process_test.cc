#include "log/exit_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/logger.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

using test_support::TempDir;

// The child (a fork of this test) starts its own file logger, leaves a line queued for
// it and text in a fully buffered standard error, then ends: both must arrive.
TEST(ExitProcessDeathTest, WritesWhatIsHeldAndEndsWithTheStatus) {
  TempDir dir;
  EXPECT_EXIT(
      {
        std::string err;
        if (!TryInitLogger(dir.str(), "agent", ".log", 1, "DEBUG", err)) std::abort();
        INFO("[test] last words");
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("held on stderr", stderr);
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "held on stderr");
  std::string logged;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) logged += test_support::ReadFile(f.path());
  EXPECT_NE(logged.find("[test] last words"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vigil
