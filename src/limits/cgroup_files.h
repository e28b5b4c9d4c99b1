#pragma once
// The file operations of the agent's control groups. The cgroup tree belongs to root and
// the agent runs as root, so what is created there is never writable by other users and
// nothing is written or removed through a symbolic link planted at the final name.
#include <sys/types.h>

#include <absl/status/status.h>

#include <string>
#include <string_view>

namespace vigil {

// Group directories: writable by root only. A world-writable group would let any local
// user create child groups in it (which also blocks its removal at the next start).
inline constexpr mode_t kGroupDirMode = 0755;
// Files the agent writes (on a cgroup file system the kernel keeps its own modes).
inline constexpr mode_t kGroupFileMode = 0644;

// Creates `path` and its missing parents with kGroupDirMode (before the umask). Existing
// directories, and links to directories along the way (a version 1 "cpu" link to
// "cpu,cpuacct", say), are used as they are. Errors read "mkdir <dir>: <reason>", <dir> being the
// directory that could not be made.
absl::Status MakeGroupDir(const std::string& path);

// Writes `text` to `path` with one open (write only, created with kGroupFileMode or
// truncated, a link at `path` not followed): a cgroup control file takes each write as
// one value. Errors read "open <path>: <reason>" or "write <path>: <reason>".
absl::Status WriteGroupFile(const std::string& path, std::string_view text);

// Removes the entry at `path` itself: an empty directory (a group of a previous run that
// holds no process) or a file or link, never what a link points to and never a
// directory's contents. An absent path is left as it is, silently. A failure (a group
// still holding processes, say) is logged as an error and printed on standard output; a
// removal is reported through the standard logger.
void removeFile(const std::string& path);

}  // namespace vigil
