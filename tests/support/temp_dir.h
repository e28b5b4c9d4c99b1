#pragma once
// A temporary directory removed with its contents at the end of the test.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vigil::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to a file under the directory, creating parents.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// The type and permission bits of the entry at `p`, a link not followed; 0 when absent.
mode_t EntryMode(const std::filesystem::path& p);

}  // namespace vigil::test_support
