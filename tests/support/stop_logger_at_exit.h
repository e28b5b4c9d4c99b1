#pragma once
// Included by test programs whose tests log: the file logger's tasks are stopped once all
// tests have run, before static destruction begins.
#include <gtest/gtest.h>

#include "log/logger.h"

namespace vigil::test_support {

class StopLoggerAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    if (auto g = Glogger(); g && g->IsRotating()) g->Rotating()->Stop();
  }
};

// Registered once per test program.
inline const auto* const kStopLoggerAtExit = ::testing::AddGlobalTestEnvironment(new StopLoggerAtExit);

}  // namespace vigil::test_support
