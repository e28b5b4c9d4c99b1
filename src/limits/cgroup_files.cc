#include "limits/cgroup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/logger.h"
#include "log/std_logger.h"
#include "log/stdout_line.h"
#include "util/errno_text.h"

namespace vigil {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

absl::Status MakeGroupDir(const std::string& path) {
  if (path.empty()) return PathErrnoStatus("mkdir", path, ENOENT);
  // Each prefix ending before a "/" (and the whole path) in turn, from the top.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), kGroupDirMode) != 0) {
      const int e = errno;
      if (e != EEXIST) return PathErrnoStatus("mkdir", prefix, e);
      if (!IsDirectory(prefix)) return PathErrnoStatus("mkdir", prefix, ENOTDIR);
    }
    if (end == std::string::npos) return absl::OkStatus();
  }
}

absl::Status WriteGroupFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kGroupFileMode);
  if (fd < 0) return PathErrnoStatus("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return PathErrnoStatus("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return PathErrnoStatus("close", path, errno);
  return absl::OkStatus();
}

void removeFile(const std::string& path) {
  // rmdir does not follow a link at the final name (it fails with ENOTDIR), and unlink
  // removes the link itself: nothing a link points to is ever removed.
  int rc = ::rmdir(path.c_str());
  int e = rc == 0 ? 0 : errno;
  if (e == ENOTDIR) {
    rc = ::unlink(path.c_str());
    e = rc == 0 ? 0 : errno;
  }
  if (e == ENOENT) return;
  if (e != 0) {
    const std::string err = PathErrnoText("remove", path, e);
    ERRORF("[cgroup][removeFile]  remove file err: %v\n", err);
    PrintToStdout(Sprintf("[cgroup] remove file err: %v\n", err));
    return;
  }
  STDLOGF("[cgroup][removeFile] remove file: %s\n", path);
}

}  // namespace vigil
