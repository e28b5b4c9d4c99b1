/*
 * Treats the log directory as one long text, its files joined in name order, and marks places in
 * it by byte offset. A capture stores the length of that text when it is made, and its later reads
 * return what lies beyond. The first use creates the directory and starts the logger, so a capture
 * has to be made before the lines it should see.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace vigil::test_support {
namespace {

namespace fs = std::filesystem;

std::string g_dir;

void RemoveDir() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

const std::string& LogDir() {
  // When the setup throws, the flag stays unset and the next call tries again with a new
  // directory.
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (fs::temp_directory_path() / "vigil-log-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    g_dir = tmpl;
    std::string err;
    if (!TryInitLogger(g_dir, "test_", ".log", 1024, "DEBUG", err)) throw std::runtime_error("logger: " + err);
    // Registered after `g_dir` was constructed, so it runs before that string is destroyed.
    std::atexit(RemoveDir);
  });
  return g_dir;
}

// Every file of the directory in name order: a rotation only adds files.
std::string ReadLogs() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LogDir(), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

}  // namespace

LogCapture::LogCapture() { start_ = ReadLogs().size(); }

std::string LogCapture::Text() const {
  std::string all = ReadLogs();
  return start_ < all.size() ? all.substr(start_) : std::string();
}

size_t LogCapture::Count(std::string_view needle) const {
  std::string t = Text();
  size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
  return n;
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (Text().find(needle) != std::string::npos) return true;
    // Checked after the search, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vigil::test_support
