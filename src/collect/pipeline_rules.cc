/*
 * Small text, directory and process lookups done in the process instead of by command-line tools.
 * The functions share no state and take their text, directory or reader as arguments. A process
 * can end between being listed and being read, so an unreadable process file gives an empty result
 * or a skipped entry, not an error.
 */
#include "collect/pipeline_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/status/status.h>

#include <absl/strings/str_join.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "procfs/file_buffer.h"
#include "procfs/text.h"
#include "util/errno_text.h"

namespace vigil {
namespace {

// unique_ptr calls this only for a non-null handle, so a failed opendir needs no special care.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// The name of a process as pgrep shows it without a command line: the comm field of
// /proc/PID/stat, between the first "(" and the last ")".
std::string CommOf(const std::string& proc, pid_t pid) {
  FileBuffer buf;
  std::string err;
  if (!buf.Read(proc + "/" + std::to_string(pid) + "/stat", err)) return {};
  const std::string_view stat = buf.Text();
  const size_t open = stat.find('(');
  // Searched from the end because a name may itself contain parentheses: "42 (a (b) c) S" gives "a
  // (b) c".
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(stat.substr(open + 1, close - open - 1));
}

}  // namespace

// The result keeps the last line's newline and points into text: two lines of "a\nb\nc" are
// "a\nb\n". A larger n than there are lines returns everything.
std::string_view FirstLines(std::string_view text, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n && end < text.size(); ++i) {
    const size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return text.substr(0, end);
}

// The first line is taken as a heading and not counted. A heading followed by two ESTAB lines and
// one TIME-WAIT line gives ESTAB 2 and TIME-WAIT 1.
std::map<std::string, int64_t> CountByFirstField(std::string_view text) {
  std::map<std::string, int64_t> counts;
  LineReader lines(text);
  std::string_view line;
  bool first = true;
  while (lines.Next(line)) {
    if (first) {
      first = false;
      continue;
    }
    ++counts[std::string(FirstField(line))];
  }
  return counts;
}

// Counts directory entries including "." and "..", so three open descriptors give 5.
int64_t DescriptorDirLines(const std::string& proc, uint32_t pid) {
  DirPtr dir(::opendir((proc + "/" + std::to_string(pid) + "/fd").c_str()));
  if (!dir) return 0;
  int64_t n = 0;
  while (::readdir(dir.get()) != nullptr) ++n;
  return n;
}

std::string StatusNameField(const std::string& proc, uint32_t pid) {
  FileBuffer buf;
  std::string err;
  if (!buf.Read(proc + "/" + std::to_string(pid) + "/status", err)) return {};
  std::string out;
  LineReader lines(buf.Text());
  std::string_view line;
  std::vector<std::string_view> fields;
  while (lines.Next(line)) {
    if (line.find("Name:") == std::string_view::npos) continue;
    SplitFields(line, fields);
    // Takes only the second field, so a name with a space is cut: "Name: Web Content" gives "Web".
    if (fields.size() >= 2) out.append(fields[1]);
  }
  return out;
}

// Adds the sizes of the directory itself and its direct entries, without descending into
// subdirectories. Whole MiB are cut, not rounded: 1572864 bytes give 1.
absl::StatusOr<int64_t> ApparentSizeMiB(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return PathErrnoStatus("lstat", dir, errno);
  uint64_t total = static_cast<uint64_t>(st.st_size);
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return PathErrnoStatus("open", dir, errno);
  const int fd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat est {};
    // A file removed since it was listed adds nothing, and a symbolic link counts with its own
    // size, not its target's. The descriptor belongs to d and must not be closed separately.
    if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) total += static_cast<uint64_t>(est.st_size);
  }
  return static_cast<int64_t>(total / 1024 / 1024);
}

absl::StatusOr<std::vector<pid_t>> PidsByCommandLine(const ProcessReader& reader, const std::string& ere,
                                                     pid_t exclude) {
  regex_t re;
  if (int rc = ::regcomp(&re, ere.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char text[256];
    ::regerror(rc, &re, text, sizeof text);
    return absl::InvalidArgumentError("regular expression \"" + ere + "\": " + text);
  }
  // Takes ownership only after a successful regcomp, since a failed one leaves nothing to free;
  // the returns below then all release the expression.
  std::unique_ptr<regex_t, void (*)(regex_t*)> owned(&re, ::regfree);
  absl::StatusOr<std::vector<int32_t>> pids = reader.List();
  if (!pids.ok()) return pids.status();
  std::vector<pid_t> out;
  for (const int32_t pid : *pids) {
    if (pid == exclude) continue;
    absl::StatusOr<std::vector<std::string>> args = reader.CmdLine(pid);
    if (!args.ok()) continue;  // gone meanwhile
    std::string line = absl::StrJoin(*args, " ");
    // Kernel threads have an empty command line and are matched by their short name instead.
    if (line.empty()) line = CommOf(reader.root().proc, pid);
    if (line.empty()) continue;
    if (::regexec(&re, line.c_str(), 0, nullptr, 0) == 0) out.push_back(pid);
  }
  // Makes the order independent of how the reader lists processes.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vigil
