/*
 * Compares a script on disk with its expected digest and fetches a replacement when it is missing
 * or different. checkScript opens the directory once and hands the descriptor to downloadScript
 * and Install, so the check, the temporary file and the final rename act in the same directory
 * even if its path changes meanwhile. downloadScript computes the digest while the bytes arrive,
 * and Install compares it before the rename. The checksum's own form selects the algorithm for
 * both the file on disk and the download.
 */
#include "plugin/script_fetch.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <atomic>
#include <cerrno>

#include "log/log_text.h"
#include "log/logger.h"
#include "plugin/file_digest.h"
#include "plugin/script_names.h"
#include "util/unique_fd.h"

namespace vigil {
namespace {

std::string ErrnoText(int err) {
  char buf[128];
  // The returned pointer is used, not `buf`: the GNU strerror_r may return a fixed string and
  // leave the buffer untouched.
  return ::strerror_r(err, buf, sizeof buf);
}

// A downloaded script, not yet in place.
struct Downloaded {
  std::string tmp;  // its name in the directory
  std::string md5;
};

// The mark of this process's temporary files: ".download-<pid>-".
std::string TempMark() { return ".download-" + std::to_string(::getpid()) + "-"; }

// A temporary name in the plugin directory, unique in the process:
// ".<script>.download-<pid>-<n>".
std::string TempName(const std::string& filename) {
  // Atomic because scripts of several plugins can be downloaded at once. In process 42 the first
  // name for a.sh is ".a.sh.download-42-0".
  static std::atomic<uint64_t> counter{0};
  return "." + filename + TempMark() + std::to_string(counter.fetch_add(1));
}

// downloadScript: GET prefix + filename into a new temporary file of the directory.
absl::StatusOr<Downloaded> downloadScript(const std::string& url_prefix, int dirfd, const std::string& filename,
                                          DigestAlgorithm algorithm, const ScriptFetchOptions& options) {
  INFOF("[plugins][downloadScript] download script %s from %s", LoggedBody(filename), LoggedBody(url_prefix));
  const std::string url = url_prefix + filename;
  Downloaded out;
  out.tmp = TempName(filename);
  // O_EXCL makes an existing entry of this name, even a link, an error instead of a file to write
  // into. Mode 0600 keeps the unchecked bytes from being executable until Install.
  UniqueFd file(::openat(dirfd, out.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    std::string err = ErrnoText(errno);
    WARNF("[plugins][downloadScript] create script %s failed:%s", LoggedBody(filename), err);
    return absl::InternalError("create " + filename + ": " + err);
  }
  // Failure returns from here on must call this first: the clean-up skips files with this
  // process's mark, so a forgotten one would stay as long as the agent runs.
  auto discard = [&] { ::unlinkat(dirfd, out.tmp.c_str(), 0); };

  Digest digest(algorithm);
  int write_err = 0;
  HttpRequest req;
  req.url = url;
  req.timeout = options.timeout;
  req.max_body_bytes = options.max_bytes;
  req.trusted_ca_pem = options.trusted_ca_pem;
  // The body is digested and written piece by piece, so the whole script is not held here in
  // memory. A failed write is kept in write_err because the callback can only answer true or
  // false.
  auto res = options.http->Fetch(req, [&](std::string_view piece) {
    digest.Update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_err = errno;
        return false;
      }
      // write may take fewer bytes than asked; the loop goes on with the rest.
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  // Looked at before `res`, so that a full disk is reported as a write error whatever Fetch made
  // of the stopped transfer.
  if (write_err != 0) {
    std::string err = ErrnoText(write_err);
    WARNF("[plugins][downloadScript] write script %s failed:%s", LoggedBody(filename), err);
    discard();
    return absl::InternalError("write " + filename + ": " + err);
  }
  if (!res.ok()) {
    WARNF("[plugins][downloadScript] http server:%s ,error:%s ", LoggedBody(url),
          LoggedBody(std::string(res.status().message())));
    discard();
    return res.status();
  }
  // Whatever body came with another status may already be in the temporary file, so it is
  // discarded too.
  if (res->status != 200) {
    WARNF("[plugins][downloadScript] download script %s from %s failed", LoggedBody(filename), LoggedBody(url));
    discard();
    return absl::UnavailableError("download script failed, StatusCode:" + std::to_string(res->status));
  }
  // Closed explicitly because close can report a delayed write error, for example on a network
  // file system. The digest covers the bytes handed to write and would not show such a loss.
  if (int err = file.Close(); err != 0) {
    WARNF("[plugins][downloadScript] write script %s failed:%s", LoggedBody(filename), ErrnoText(err));
    discard();
    return absl::InternalError("write " + filename + ": " + ErrnoText(err));
  }
  out.md5 = digest.HexDigest();
  return out;
}

// The downloaded file takes the script's place if, and only if, its digest is the
// expected one.
absl::Status Install(int dirfd, const std::string& filename, const Downloaded& got, const std::string& checksum) {
  if (got.md5 != checksum) {
    ::unlinkat(dirfd, got.tmp.c_str(), 0);
    return absl::DataLossError("downloaded script " + filename + " has md5sum " + got.md5 + ", expected " + checksum);
  }
  ::fchmodat(dirfd, got.tmp.c_str(), 0755, 0);  // a failure here is not the run's
  // The mode was set before this step, so the script is already executable when it appears under
  // its name. The rename swaps the entry in one step: a process opening the script gets the old
  // file or the new one, not a part. A link at the name is itself replaced, while a directory
  // there makes the rename fail.
  if (::renameat(dirfd, got.tmp.c_str(), dirfd, filename.c_str()) != 0) {
    std::string err = ErrnoText(errno);
    ::unlinkat(dirfd, got.tmp.c_str(), 0);
    return absl::InternalError("put downloaded script " + filename + " in place: " + err);
  }
  return absl::OkStatus();
}

}  // namespace

// The dashes around the pid matter: in process 4 the mark is ".download-4-", which does not match
// a file of process 42.
bool IsDownloadInProgress(const std::string& entry) {
  // Temporary files are removed on every failure, so one of this process is in use.
  return !entry.empty() && entry[0] == '.' && entry.find(TempMark()) != std::string::npos;
}

// The result of opening the script decides the path. ENOENT leads to a download; ELOOP, a symbolic
// link met with O_NOFOLLOW, leads to a replacement; another error is returned and the entry is
// left alone. A file that opens is kept if its digest matches and replaced otherwise.
absl::Status checkScript(const std::string& downloadDomainName, const std::string& dir, const std::string& filename,
                         const std::string& checksum, const ScriptFetchOptions& options) {
  const std::string path = PluginPath(dir, filename);
  // Refused before the first system call, so a name such as "../x" does not reach openat.
  if (!PlainFileName(filename)) return absl::InvalidArgumentError("not a plain file name: \"" + filename + "\"");
  UniqueFd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.valid()) {
    std::string err = ErrnoText(errno);
    WARN("[plugins][checkScript] open script", LoggedBody(filename), "failed:", "plugin directory " + dir + ": " + err);
    return absl::InternalError("plugin directory " + dir + ": " + err);
  }
  // O_NOFOLLOW: a symbolic link is not opened but replaced; O_NONBLOCK: a FIFO planted
  // there cannot hold the run.
  UniqueFd file(::openat(dirfd.get(), filename.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Saved at once, as later calls may overwrite errno.
  const int open_err = file.valid() ? 0 : errno;
  struct stat st {};
  // The type is taken from the open descriptor, the same one that is digested below, so a swap of
  // the name in between cannot mix two files.
  const bool regular = file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);

  if (!file.valid() && open_err == ENOENT) {
    INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s", LoggedBody(path),
          LoggedBody(downloadDomainName));
    auto got = downloadScript(downloadDomainName, dirfd.get(), filename, AlgorithmOfChecksum(checksum), options);
    if (!got.ok()) {
      WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", LoggedBody(path),
            LoggedBody(std::string(got.status().message())));
      return got.status();
    }
    INFOF("[plugins][checkScript] script %s not exists,download it success, downloadDomainName: %s", LoggedBody(path),
          LoggedBody(downloadDomainName));
    return Install(dirfd.get(), filename, *got, checksum);
  }
  // ELOOP is let through with `regular` false, which skips the digest and goes on to the download.
  if (!file.valid() && open_err != ELOOP) {
    std::string err = "open " + path + ": " + ErrnoText(open_err);
    WARN("[plugins][checkScript] open script", LoggedBody(filename), "failed:", err);
    return absl::InternalError(err);
  }

  std::string md5;
  if (regular) {
    auto digest = DigestOfFd(file.get(), path, AlgorithmOfChecksum(checksum));
    if (!digest.ok()) {
      WARN("[plugins][checkScript] open script", LoggedBody(filename),
           "failed:", LoggedBody(std::string(digest.status().message())));
      return digest.status();
    }
    md5 = *digest;
    INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", LoggedBody(filename), md5,
          LoggedBody(checksum));
    if (md5 == checksum) {
      ::fchmod(file.get(), 0755);  // a failure here is not the run's
      return absl::OkStatus();
    }
  } else {
    INFOF("[plugins][checkScript] script %s is not a regular file, replacing it", LoggedBody(path));
  }
  // The old content is no longer needed, and the download may take up to options.timeout.
  file.Close();
  INFOF("[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s", LoggedBody(path),
        LoggedBody(checksum), LoggedBody(downloadDomainName));
  auto got = downloadScript(downloadDomainName, dirfd.get(), filename, AlgorithmOfChecksum(checksum), options);
  if (!got.ok()) {
    WARN("[plugins][checkScript] download script", LoggedBody(filename),
         "failed:", LoggedBody(std::string(got.status().message())));
    return got.status();
  }
  INFOF("[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s", LoggedBody(path),
        LoggedBody(downloadDomainName));
  return Install(dirfd.get(), filename, *got, checksum);
}

}  // namespace vigil
