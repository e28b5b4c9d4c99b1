/*
 * Collects the numeric names of a directory from raw getdents64 records, which are walked by their
 * own lengths until a call returns 0.
 */
#include "procfs/digit_entries.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vigil {

namespace {

// Mirrors the record the kernel writes, so the fields must keep their order and sizes; the name
// follows them and ends in NUL.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

bool AppendDigitEntries(int at, const char* dir, std::vector<uint32_t>& out, std::string& err) {
  const int fd = ::openat(at, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = std::string("open ") + dir + ": " + std::strerror(errno);
    return false;
  }
  alignas(LinuxDirent64) char buf[8192];
  while (true) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::string("read ") + dir + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += e->d_reclen;
      uint32_t v = 0;
      int digits = 0;
      const char* p = e->d_name;
      // Stops after ten digits, which is enough for the next line to see that a name is too long;
      // nine digits reach at most 999999999, which fits 32 bits.
      for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (digits > 0 && digits <= 9 && *p == '\0') out.push_back(v);
    }
  }
  ::close(fd);
  return true;
}

}  // namespace vigil
