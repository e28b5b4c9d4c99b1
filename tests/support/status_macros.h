#pragma once
// Checks of an absl::Status that print the status (its code and message) when they fail.
#include <absl/status/status.h>
#include <gtest/gtest.h>

#define EXPECT_OK(expr) EXPECT_EQ((expr), ::absl::OkStatus())
#define ASSERT_OK(expr) ASSERT_EQ((expr), ::absl::OkStatus())
