#include "heartbeat/followed_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/unique_fd.h"

namespace vigil {
namespace {

// A refused link fails with PermissionDenied and this text after its path; EACCES maps to
// PermissionDenied too, so IsRefusedLink looks for both.
constexpr const char* kRefusedMarker = ": not followed: a symbolic link owned by uid ";

absl::Status ErrnoError(const std::string& path, int e) {
  return absl::Status(absl::ErrnoToStatusCode(e), "open " + path + ": " + std::strerror(e));
}

// The directory part of `p` ("." when there is none) and its last component.
void SplitPath(const std::string& p, std::string& dir, std::string& name) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = p;
    return;
  }
  dir = slash == 0 ? "/" : p.substr(0, slash);
  name = p.substr(slash + 1);
}

}  // namespace

absl::StatusOr<int> OpenFollowedFile(const std::string& path) {
  // The directory relative names are looked up in: the working directory for `path`, the
  // link's own directory for a relative target.
  UniqueFd base;
  std::string current = path;
  std::string dir, name;
  for (int links = 0;; ++links) {
    SplitPath(current, dir, name);
    UniqueFd dirfd(::openat(base.get() >= 0 ? base.get() : AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) return ErrnoError(path, errno);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; cleared again below.
    UniqueFd fd(::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0) {
      const int fl = ::fcntl(fd.get(), F_GETFL);
      if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
      return fd.release();
    }
    if (errno != ELOOP) return ErrnoError(path, errno);
    if (links >= kMaxFollowedLinks) return ErrnoError(path, ELOOP);
    // The last component is a link (or was, when it has changed since: the next round
    // looks again). The link is held open itself, so what is checked is what is read.
    UniqueFd link(::openat(dirfd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.get() < 0) return ErrnoError(path, errno);
    struct stat st {};
    if (::fstatat(link.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return ErrnoError(path, errno);
    if (!S_ISLNK(st.st_mode)) continue;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return absl::PermissionDeniedError("open " + path + kRefusedMarker + std::to_string(st.st_uid) +
                                         (links > 0 ? " (a link in the chain it starts)" : "") +
                                         ", neither root nor the agent's own");
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
    if (n < 0) return ErrnoError(path, errno);
    if (static_cast<size_t>(n) >= sizeof target) return ErrnoError(path, ENAMETOOLONG);
    current.assign(target, static_cast<size_t>(n));
    base = std::move(dirfd);
  }
}

bool IsRefusedLink(const absl::Status& st) {
  return absl::IsPermissionDenied(st) && st.message().find(kRefusedMarker) != absl::string_view::npos;
}

}  // namespace vigil
