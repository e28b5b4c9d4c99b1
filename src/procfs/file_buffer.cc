/*
 * Reads a file into a string that keeps its size between calls, with `len_` marking the part that
 * belongs to the current file.
 */
#include "procfs/file_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vigil {

bool FileBuffer::Read(const std::string& path, std::string& err) {
  len_ = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (data_.size() < 4096) data_.resize(4096);
  while (true) {
    // A full buffer must grow first, since a read of zero bytes returns 0 and would pass for the
    // end of the file.
    if (len_ == data_.size()) data_.resize(data_.size() * 2);
    ssize_t n = ::read(fd, data_.data() + len_, data_.size() - len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      len_ = 0;
      return false;
    }
    if (n == 0) break;
    len_ += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace vigil
