// Which syslog lines are the kernel's, and what of them the rules see.
#include "heartbeat/klog_line.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace vigil {
namespace {

// An empty message and no message are different results: "kernel: [1.0]" with nothing after it is
// still a kernel line and gives "", while std::nullopt means the line is turned down.
struct LineCase {
  const char* name;
  const char* line;
  std::optional<std::string> message;  // nothing: not a kernel line
};

class AnalysisKlogString : public ::testing::TestWithParam<LineCase> {};

TEST_P(AnalysisKlogString, FindsTheMessageOfKernelLinesOnly) {
  const LineCase& c = GetParam();
  // The stamp carries no year, so the caller supplies it. The date is checked against that year:
  // 2024 is a leap year, which the "Feb 29" case needs.
  std::optional<klogInfo> info = analysisKlogString(c.line, 2024);
  // Both sides must agree before either is dereferenced; once the early return is passed, both
  // hold a value.
  ASSERT_EQ(info.has_value(), c.message.has_value()) << c.line;
  if (!info) return;
  EXPECT_EQ(info->message, *c.message);
  // The facility comes back without its colon, so "kernel:" and "kernel" give the same text.
  EXPECT_EQ(info->facility, "kernel");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AnalysisKlogString,
    ::testing::Values(
        LineCase{"TwoDigitDay", "Mar 15 10:20:30 web1 kernel: [12345.678901] EXT4-fs error (device sda1)",
                 "EXT4-fs error (device sda1)"},
        LineCase{"PaddedOneDigitDay", "Mar  5 10:20:30 web1 kernel: [12345.678901] EXT4-fs error (device sda1)",
                 "EXT4-fs error (device sda1)"},
        LineCase{"UnpaddedOneDigitDay", "Mar 5 10:20:30 web1 kernel: [1.5] oom-killer", "oom-killer"},
        LineCase{"OneDigitHour", "Mar 15 1:02:03 web1 kernel: [1.5] x", "x"},
        // The kernel time padded inside its brackets: "[" is a field of its own, so the
        // message starts with it, spacing kept.
        LineCase{"PaddedKernelTime", "Mar 15 10:20:30 web1 kernel: [   12.345678] usb 1-1: new device",
                 "[   12.345678] usb 1-1: new device"},
        LineCase{"NoKernelTime", "Mar 15 10:20:30 web1 kernel: Out of memory: Killed process 42",
                 "Out of memory: Killed process 42"},
        LineCase{"InnerSpacingKept", "Mar 15 10:20:30 web1 kernel: [1.0] a  b   c", "a  b   c"},
        LineCase{"NothingAfterTheKernelTime", "Mar 15 10:20:30 web1 kernel: [1.0]", ""},
        LineCase{"FacilityWithoutColon", "Mar 15 10:20:30 web1 kernel [1.0] x", "x"},
        LineCase{"MonthInAnyCase", "MAR 15 10:20:30 web1 kernel: [1.0] x", "x"},
        LineCase{"TwentyNinthOfFebruary", "Feb 29 10:20:30 web1 kernel: [1.0] x", "x"},
        // Not kernel lines.
        LineCase{"OtherFacility", "Mar 15 10:20:30 web1 sshd[12]: Accepted publickey for root", std::nullopt},
        LineCase{"KernelLater", "Mar 15 10:20:30 web1 systemd[1]: kernel: [1.0] x", std::nullopt},
        LineCase{"FacilityPrefixedKernel", "Mar 15 10:20:30 web1 kernelx: [1.0] x", std::nullopt},
        LineCase{"FewerThanSixFields", "Mar 15 10:20:30 web1 kernel:", std::nullopt},
        // A padded day whose line ends right after the facility has no message field.
        LineCase{"PaddedDayEndingAtFacility", "Mar  5 10:20:30 web1 kernel:", std::nullopt},
        LineCase{"BadMonth", "Foo 15 10:20:30 web1 kernel: [1.0] x", std::nullopt},
        LineCase{"DayOutOfRange", "Apr 31 10:20:30 web1 kernel: [1.0] x", std::nullopt},
        LineCase{"HourOutOfRange", "Mar 15 24:20:30 web1 kernel: [1.0] x", std::nullopt},
        LineCase{"OneDigitMinute", "Mar 15 10:2:30 web1 kernel: [1.0] x", std::nullopt},
        LineCase{"IsoTimeStamp", "2024-03-15T10:20:30+00:00 web1 kernel: [1.0] x y z", std::nullopt},
        LineCase{"Empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(AnalysisKlogStringTime, IsTheLocalTimeOfTheGivenYear) {
  auto info = analysisKlogString("Mar  5 10:20:30 web1 kernel: [1.0] x", 2024);
  ASSERT_TRUE(info);
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 124 is 2024 and 2 is March.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // With -1, mktime works out itself whether daylight saving applies, so the expected value holds
  // in whatever time zone the test runs.
  tm.tm_isdst = -1;
  EXPECT_EQ(info->timeStamp, static_cast<int64_t>(std::mktime(&tm)));
}

}  // namespace
}  // namespace vigil
