#pragma once
// /proc/mounts.
#include <string>
#include <string_view>
#include <vector>

#include "procfs/file_buffer.h"

namespace vigil {

// One line of the mount table; the views point into the reader's buffer.
struct MountLine {
  std::string_view Device;
  std::string_view Point;
  std::string_view FsType;
  std::string_view Options;
};

class MountsReader {
 public:
  explicit MountsReader(std::string path) : path_(std::move(path)) {}
  // The lines with at least four fields, in file order; valid until the next call.
  bool Read(std::vector<MountLine>& out, std::string& err);

 private:
  std::string path_;
  FileBuffer buf_;
  std::vector<std::string_view> fields_;
};

}  // namespace vigil
