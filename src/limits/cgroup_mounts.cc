/*
 * Reads the mount table line by line, splits each line into fields and lets LayoutOf turn the
 * first cgroup mount into the directories the agent uses. The loop stops at that line; a read
 * error or the end of the table stops it too, and the two are told apart afterwards.
 */
#include "limits/cgroup_mounts.h"

#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "util/errno_text.h"

namespace vigil {
namespace {

// Fields split at single blanks: two blanks in a row give an empty field.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

// The layout for the mount line `fields`, or false when the line is no cgroup mount.
bool LayoutOf(const std::vector<std::string_view>& fields, CGroupLayout& out) {
  // The fields are views into the getline buffer, which the next read may overwrite, so whatever
  // goes into the layout is copied into a string.
  if (fields.size() < 3) return false;
  const std::string mount(fields[1]);
  if (fields[2] == "cgroup2") {
    out.v2 = true;
    out.root = mount;
    out.cpu = out.memory = mount + "/" + kAgentGroupName;
    return true;
  }
  if (fields[2] == "cgroup") {
    out.v2 = false;
    // A version 1 mount is taken to sit one level below the common root, so a line for
    // /sys/fs/cgroup/memory serves as well as one for another controller.
    const size_t slash = mount.rfind('/');
    out.root = slash == std::string::npos ? mount : mount.substr(0, slash);
    out.cpu = out.root + "/cpu/" + kAgentGroupName;
    out.memory = out.root + "/memory/" + kAgentGroupName;
    return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<CGroupLayout> FindCGroupLayout(const std::string& mounts_file) {
  FILE* f = ::fopen(mounts_file.c_str(), "re");
  if (f == nullptr) {
    const absl::Status st = PathErrnoStatus("open", mounts_file, errno);
    ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", std::string(st.message()));
    return st;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  CGroupLayout layout;
  bool found = false;
  errno = 0;
  while (!found && (n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    found = LayoutOf(SplitBlanks(line), layout);
  }
  // Saved at once because the calls below may change errno. getline returns -1 both at end of file
  // and on an error; ferror tells which it was.
  const int read_errno = errno;
  const bool read_failed = !found && ::ferror(f);
  std::free(buf);
  ::fclose(f);
  if (found) return layout;
  if (read_failed) {
    const absl::Status st = PathErrnoStatus("read", mounts_file, read_errno != 0 ? read_errno : EIO);
    ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:", std::string(st.message()));
    return st;
  }
  return absl::NotFoundError("neither cgroup v1 nor v2 is mounted");
}

}  // namespace vigil
