/*
 * Reads a small secret through a single descriptor: open, check type and mode with fstat, then
 * read. Since the checks look at the opened file and not the path, a rename in between cannot swap
 * in another file.
 */
#include "util/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/errno_text.h"
#include "util/unique_fd.h"

namespace vigil {

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: 0100640 prints as "0640".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OpenToOthersText(const std::string& path, mode_t mode) {
  return path + " has mode " + ModeText(mode) +
         ": other users may access it; make it readable by the agent only (chmod 600)";
}

absl::StatusOr<SecretFile> ReadSecretFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return PathErrnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError(path + " is not a regular file");
  // Only the bits for others count: 0604 is refused, 0640 passes and is left to the caller through
  // `mode`.
  if ((st.st_mode & S_IRWXO) != 0) return absl::PermissionDeniedError(OpenToOthersText(path, st.st_mode));
  SecretFile out;
  out.mode = st.st_mode;
  char buf[512];
  // Reading stops once the text exceeds max_bytes, so a huge file is not loaded whole.
  while (out.text.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErrnoStatus("read", path, errno);
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vigil
