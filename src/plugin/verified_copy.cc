/*
 * Keeps a private folder of script copies for each plugin identity, filled with files whose digest
 * was checked on the bytes being copied. PrepareVerifiedCopy goes down from the plugin directory
 * to the identity's folder, opening each level relative to the descriptor of the one above, and
 * lets CopyVerified add what is not there yet. RemoveStaleVerifiedCopies deletes the folders no
 * longer wanted. Both get the folder name from VerifiedFolderName, so they must be given the same
 * identity text for a folder to survive.
 */
#include "plugin/verified_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "plugin/file_digest.h"
#include "plugin/script_names.h"
#include "util/errno_text.h"
#include "util/unique_fd.h"

namespace vigil {
namespace {

// A directory below `parent` made or opened for the agent alone: created 0700; an
// existing one must be a real directory (not a link) of the agent's user that nobody
// else may write.
absl::StatusOr<int> PrivateDir(int parent, const std::string& name, const std::string& shown) {
  // EEXIST is no failure here; the checks on the opened directory decide whether an existing one
  // is accepted.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return PathErrnoStatus("mkdir", shown, errno);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErrnoStatus("open", shown, errno);
  struct stat st {};
  // 022 are the write bits of group and others: mode 0755 passes, 0775 is refused.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return absl::PermissionDeniedError(shown + " is not a folder of the agent's alone");
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Copies `name` from `src` into `dst` through a temporary file; in place only when the
// digest of the bytes written is `sum`.
absl::Status CopyVerified(int src, int dst, const std::string& name, const std::string& sum, const std::string& shown) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat below
  // then refuses it.
  UniqueFd in(::openat(src, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return PathErrnoStatus("open", name, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return absl::FailedPreconditionError(name + " is not a regular file");
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = ".copy-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  UniqueFd out(::openat(dst, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out.valid()) return PathErrnoStatus("create", shown + "/" + tmp, errno);
  auto fail = [&](absl::Status st) {
    ::unlinkat(dst, tmp.c_str(), 0);
    return st;
  };
  Digest digest(AlgorithmOfChecksum(sum));
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathErrnoStatus("read", name, errno));
    }
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    // The digest is taken from the buffer that is written, not from a second read of the source,
    // so a script altered after an earlier check is noticed here.
    digest.Update(piece);
    while (!piece.empty()) {
      ssize_t w = ::write(out.get(), piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(PathErrnoStatus("write", shown + "/" + name, errno));
      }
      piece.remove_prefix(static_cast<size_t>(w));
    }
  }
  // A write error may surface only at close, and the digest would not reveal it.
  if (int err = out.Close(); err != 0) return fail(PathErrnoStatus("write", shown + "/" + name, err));
  const std::string got = digest.HexDigest();
  if (got != sum) {
    return fail(absl::DataLossError("script " + name + " changed while it was copied to run: md5sum " + got +
                                    ", expected " + sum));
  }
  // The umask may have removed bits from the mode given to openat, so it is set again.
  if (::fchmodat(dst, tmp.c_str(), 0700, 0) != 0) return fail(PathErrnoStatus("chmod", shown + "/" + name, errno));
  // The real name appears only after the digest matched. PrepareVerifiedCopy relies on this when
  // it takes an existing regular file as done.
  if (::renameat(dst, tmp.c_str(), dst, name.c_str()) != 0) return fail(PathErrnoStatus("rename", shown, errno));
  return absl::OkStatus();
}

// Removes the folder `name` below `parent` with the files directly in it.
void RemoveFolder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the stream owns `fd` and closedir closes it; otherwise it is closed by hand.
    if (DIR* d = ::fdopendir(fd)) {
      // Names are gathered first, because removing entries during readdir leaves open what it
      // returns next.
      std::vector<std::string> entries;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") entries.push_back(std::move(n));
      }
      for (const auto& n : entries) ::unlinkat(::dirfd(d), n.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  // The first call removes an emptied folder; the second handles an entry that is a file or a
  // link. A folder that still has a subfolder stays.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) ::unlinkat(parent, name.c_str(), 0);
}

}  // namespace

// Hashing turns an identity of any length and content into a fixed-length hexadecimal name without
// "/", fit for a single directory entry.
std::string VerifiedFolderName(const std::string& identity) { return Md5Hex(identity); }

absl::StatusOr<std::string> PrepareVerifiedCopy(const std::string& dir, const std::string& identity,
                                                const std::vector<std::string>& names,
                                                const std::vector<std::string>& sums) {
  // names[k] is checked against sums[k], so the lists must be equally long, and the result needs a
  // first name.
  if (names.empty() || names.size() != sums.size()) return absl::InvalidArgumentError("no scripts to copy");
  UniqueFd plugin_dir(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!plugin_dir.valid()) return PathErrnoStatus("open", dir, errno);
  const std::string top_shown = PluginPath(dir, kVerifiedDirName);
  auto top = PrivateDir(plugin_dir.get(), kVerifiedDirName, top_shown);
  if (!top.ok()) return top.status();
  UniqueFd top_fd(*top);
  const std::string folder = VerifiedFolderName(identity);
  const std::string shown = top_shown + "/" + folder;
  auto mine = PrivateDir(top_fd.get(), folder, shown);
  if (!mine.ok()) return mine.status();
  UniqueFd mine_fd(*mine);
  // An error ends the loop but leaves the copies already made; the next call finds them and goes
  // on from there.
  for (size_t k = 0; k < names.size(); ++k) {
    if (!PlainFileName(names[k])) return absl::InvalidArgumentError("not a plain file name: \"" + names[k] + "\"");
    struct stat st {};
    // A copy in place was verified when it was made, and nothing else writes here.
    if (::fstatat(mine_fd.get(), names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) continue;
    if (absl::Status s = CopyVerified(plugin_dir.get(), mine_fd.get(), names[k], sums[k], shown); !s.ok()) return s;
  }
  // The path of the first script; the others lie beside it under their own names.
  return shown + "/" + names[0];
}

// Does its best without reporting errors: a directory that cannot be opened means nothing is
// removed. An empty `keep` makes every entry stale.
void RemoveStaleVerifiedCopies(const std::string& dir, const std::set<std::string>& keep) {
  UniqueFd plugin_dir(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!plugin_dir.valid()) return;
  int top = ::openat(plugin_dir.get(), kVerifiedDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  DIR* d = ::fdopendir(top);
  if (d == nullptr) {
    ::close(top);
    return;
  }
  std::set<std::string> wanted;
  // `keep` holds identities while the directory holds their hashed names, so they are converted
  // before comparing.
  for (const auto& id : keep) wanted.insert(VerifiedFolderName(id));
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && !wanted.contains(n)) stale.push_back(std::move(n));
  }
  for (const auto& n : stale) RemoveFolder(::dirfd(d), n);
  ::closedir(d);
}

}  // namespace vigil
