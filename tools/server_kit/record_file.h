#pragma once
// The file a reference server appends one JSON line per received item to, read live by
// tests and scripts.
#include <cstdio>
#include <mutex>
#include <string>

namespace server_kit {

class RecordFile {
 public:
  // Opens `path` for appending; ends the process with status 1 when it cannot. An empty
  // path records nothing.
  explicit RecordFile(const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  bool enabled() const { return file_ != nullptr; }
  // Appends `lines` whole (each ended by a newline) and flushes them.
  void Append(const std::string& lines);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
};

}  // namespace server_kit
