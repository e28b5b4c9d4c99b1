#pragma once
// Helpers for the tests of the kernel-file readers and the host collectors: a scratch
// host tree, the settled file log, and a configuration holding collector settings.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "config/runtime_config.h"
#include "log/logger.h"
#include "procfs/host_root.h"
#include "support/log_capture.h"

namespace vigil::test_support {

inline std::string Fixture(const std::string& name) { return std::string(VIGIL_FIXTURES) + "/" + name; }

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-host-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// A host tree (proc/ and sys/) that a test writes file by file; removed at the end.
class HostTree {
 public:
  HostTree() : dir_(MakeTempDir()) {}
  ~HostTree() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  HostRoot Root() const { return HostRoot::Under(dir_); }
  const std::string& Dir() const { return dir_; }

  // Writes `rel` (such as "proc/stat") whole, creating its folders.
  void Write(const std::string& rel, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(std::filesystem::path(dir_) / rel); }

 private:
  std::string dir_;
};

// What the file log holds since `log` began, once every line logged before this call
// has been written by the logger's task.
inline std::string LogText(const LogCapture& log) {
  static std::atomic<int> seq{0};
  const std::string mark = "[test] log mark " + std::to_string(++seq);
  INFO(mark);
  EXPECT_TRUE(log.WaitFor(mark));
  return log.Text();
}

inline size_t CountOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Makes a configuration holding only `collector` the current one.
inline ConfigPtr UseCollectorConfig(const CollectorConfig& collector) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->collector = collector;
  ProcessConfig().Reset(cfg);
  return cfg;
}

}  // namespace vigil::test_support
