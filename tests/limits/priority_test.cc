/*
 * Renices a sleeping child with SetPriority and reads the result back from the kernel, along with
 * the line logged. Raising a priority needs root, so one test runs only as root and the other only
 * without it.
 */
#include "limits/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "procfs/host_tree.h"
#include "support/subprocess.h"

namespace vigil {
namespace {

using test_support::LogCapture;
using test_support::LogText;

int NiceOf(pid_t pid) {
  // Cleared because -1 is a valid nice value as well as the error return.
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

TEST(SetPriorityTest, RenicesTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  test_support::Subprocess child({"/bin/sleep", "30"});
  // Covers raising, lowering, and raising again from 7 to 0. The capture is new each round, so an
  // earlier success line cannot match.
  for (int nice : {-5, 7, 0}) {
    LogCapture log;
    SetPriority(child.pid(), nice);
    EXPECT_EQ(NiceOf(child.pid()), nice);
    const std::string text = LogText(log);
    EXPECT_NE(text.find("[INFO][cgroup][SetPriority] succeed to set nice: " + std::to_string(nice) + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(SetPriorityTest, WithoutPrivilegesTheErrorIsLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may raise any priority";
  test_support::Subprocess child({"/bin/sleep", "30"});
  // The child inherits the nice value of the test run, so the checks are relative to it and do not
  // assume 0.
  const int before = NiceOf(child.pid());
  LogCapture log;
  SetPriority(child.pid(), before - 1);
  EXPECT_EQ(NiceOf(child.pid()), before);
  const std::string text = LogText(log);
  EXPECT_NE(text.find("[ERROR][cgroup][SetPriority] set nice error:Permission denied\n"), std::string::npos) << text;

  // Lowering its own child's priority needs no privilege.
  LogCapture later;
  SetPriority(child.pid(), before + 3);
  EXPECT_EQ(NiceOf(child.pid()), before + 3);
}

}  // namespace
}  // namespace vigil
