#include "util/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vigil {
namespace {

// How often an entry may appear between "absent" and the exclusive creation before the
// open gives up; each round means another process is creating and removing that name.
constexpr int kCreateRounds = 4;

// A refused entry fails with FailedPrecondition and this text after its path. Some errno
// values map to FailedPrecondition too, so IsNotOwnFile looks for both.
constexpr const char* kNotOwnMarker = ": not the agent's own file: ";

absl::Status ErrnoError(const char* op, const std::string& path, int e) {
  return absl::Status(absl::ErrnoToStatusCode(e), std::string(op) + " " + path + ": " + std::strerror(e));
}

absl::Status NotOwn(const char* op, const std::string& path, const std::string& why) {
  return absl::FailedPreconditionError(std::string(op) + " " + path + kNotOwnMarker + why);
}

// Why the entry at `path` is not one of our files, from its own metadata (a link is not
// followed); empty when it is one.
std::string WhyNotOwn(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link, not followed";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " hard links";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  return "";
}

absl::StatusOr<int> Open(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end; cleared again below.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    // ELOOP for a link, EISDIR, ENXIO (a FIFO without reader, a socket), EEXIST for a
    // dangling link met by O_EXCL: tell a planted entry apart from a failing disk.
    struct stat st {};
    if (e != ENOENT && ::lstat(path.c_str(), &st) == 0) {
      if (std::string why = WhyNotOwn(st); !why.empty()) return NotOwn("open", path, why);
    }
    return ErrnoError("open", path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrnoError("open", path, e);
  }
  if (std::string why = WhyNotOwn(st); !why.empty()) {
    ::close(fd);
    return NotOwn("open", path, why);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

absl::StatusOr<int> OpenForAppend(const std::string& path, mode_t mode, bool read) {
  const int flags = (read ? O_RDWR : O_WRONLY) | O_APPEND;
  for (int round = 0; round < kCreateRounds; ++round) {
    absl::StatusOr<int> fd = Open(path, flags, 0);
    if (fd.ok() || !absl::IsNotFound(fd.status())) return fd;
    fd = Open(path, flags | O_CREAT | O_EXCL, mode);
    if (fd.ok() || !absl::IsAlreadyExists(fd.status())) return fd;
    // A regular file of that name appeared in between: open it as an existing one.
  }
  return absl::AbortedError("open " + path + ": the entry keeps appearing and disappearing");
}

absl::StatusOr<int> OpenExisting(const std::string& path, int access) { return Open(path, access, 0); }

absl::Status ReplaceOwnFile(const std::string& path, std::string_view text, mode_t mode) {
  // Being new, the temporary file is not truncated, which on ext4 would force its blocks
  // out at once (as replacing a file by rename does).
  const std::string tmp = path + ".tmp";
  absl::StatusOr<int> opened = Open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!opened.ok() && (absl::IsAlreadyExists(opened.status()) || IsNotOwnFile(opened.status()))) {
    ::unlink(tmp.c_str());  // left by a crash between writing it and renaming it, or planted
    opened = Open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  }
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  auto fail = [&](const char* op) {
    absl::Status st = ErrnoError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    absl::Status st = ErrnoError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  // Swap the two names, then drop the old file: the name always holds a whole file.
  // Swapping is as cheap as creating; replacing by a plain rename is what ext4 makes slow.
  // Where the file system cannot swap, or there is no file yet, a plain rename does.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return absl::OkStatus();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    absl::Status st = ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  return absl::OkStatus();
}

absl::Status CheckOwnFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  if (std::string why = WhyNotOwn(st); !why.empty()) return NotOwn("lstat", path, why);
  return absl::OkStatus();
}

bool IsNotOwnFile(const absl::Status& st) {
  return absl::IsFailedPrecondition(st) && st.message().find(kNotOwnMarker) != absl::string_view::npos;
}

absl::Status MakePrivateDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
  if (path.empty()) return ErrnoError("mkdir", path, ENOENT);
  std::filesystem::path cur;
  for (const auto& part : std::filesystem::path(path)) {
    cur /= part;
    if (part.empty()) continue;  // after a trailing "/"
    if (::mkdir(cur.c_str(), kPrivateDirMode) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ErrnoError("mkdir", path, ENOTDIR);
    }
    return ErrnoError("mkdir", path, e);
  }
  return absl::OkStatus();
}

}  // namespace vigil
