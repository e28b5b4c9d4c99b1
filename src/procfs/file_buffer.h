#pragma once
// A reusable buffer for reading small kernel files whole. Files under /proc report a
// size of 0, so the buffer grows until a read returns the end of the file; after the
// first few reads no allocation happens.
#include <string>
#include <string_view>

namespace vigil {

class FileBuffer {
 public:
  // Reads the whole file. The text stays valid until the next Read.
  bool Read(const std::string& path, std::string& err);
  std::string_view Text() const { return {data_.data(), len_}; }

 private:
  std::string data_;
  size_t len_ = 0;
};

}  // namespace vigil
