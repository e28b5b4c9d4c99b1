/*
 * Appends text to a file, with a mutex keeping the batches of concurrent callers apart.
 */
#include "server_kit/record_file.h"

#include <cstdlib>

namespace server_kit {

RecordFile::RecordFile(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) {
    std::perror(("open " + path).c_str());
    std::exit(1);
  }
}

RecordFile::~RecordFile() {
  if (file_) std::fclose(file_);
}

void RecordFile::Append(const std::string& lines) {
  if (!file_ || lines.empty()) return;
  std::lock_guard lk(mu_);
  std::fwrite(lines.data(), 1, lines.size(), file_);
  // Without the flush, lines could sit in the stdio buffer, unseen by a reader following the file.
  std::fflush(file_);
}

}  // namespace server_kit
