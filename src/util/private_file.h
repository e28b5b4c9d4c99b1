#pragma once
// The agent's own files in directories that other local users may be able to write to:
// the log directory, the spool directories and the kernel-log record. The agent
// runs as root, so a name planted there must never redirect what it writes or reads:
// - a symbolic link is never followed (O_NOFOLLOW), and an entry that is not a regular
//   file with one link owned by the agent's own user is refused without being used (it
//   may be a hard link to another file, a FIFO that would block, a device);
// - a file is created only where no entry of that name exists (O_CREAT | O_EXCL), so an
//   entry planted between the look-up and the creation is refused, never replaced;
// - files and directories are created private (the callers choose the file modes; see
//   kPrivateDirMode for directories).
#include <sys/types.h>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>
#include <string_view>

namespace vigil {

// Directories the agent creates: never writable by group or others.
inline constexpr mode_t kPrivateDirMode = 0750;

// Opens `path` for appending (with read access too when `read`): an existing file as it
// is, an absent one created with `mode` (before the process's umask). The descriptor is
// blocking, has O_CLOEXEC and belongs to the caller. An entry that is not the agent's own
// file fails as IsNotOwnFile tells; other failures carry the errno's status code. Every
// error message begins with "open <path>: ".
absl::StatusOr<int> OpenForAppend(const std::string& path, mode_t mode, bool read = false);

// Opens an existing file with `access` (O_RDONLY, O_WRONLY or O_RDWR) and the same checks.
absl::StatusOr<int> OpenExisting(const std::string& path, int access);

// Replaces the file at `path` whole with `text`, as a file of `mode` (whatever the umask):
// the text goes to a fresh "<path>.tmp" (created exclusively; whatever a crash or someone
// else left under that name is removed first, never written through), which then takes
// the name. So a crash at any moment leaves the old content or the new, never a part. A
// link at `path` is moved away and removed, never written through. The file is not synced:
// after a power failure the file system may hold the older content, or none. One writer
// per path at a time.
absl::Status ReplaceOwnFile(const std::string& path, std::string_view text, mode_t mode);

// Looks at the entry at `path` without following a link, without opening it: OK when it
// is the agent's own regular file, the IsNotOwnFile failure when it is something else, the
// errno's failure (NotFound when absent) when it cannot be looked at. Messages begin with
// "lstat <path>: ".
absl::Status CheckOwnFile(const std::string& path);

// True for the failure of an entry that is a symbolic link or otherwise not the agent's
// own regular file: callers skip such a name (and report it), the entry is left as it is.
bool IsNotOwnFile(const absl::Status& st);

// Creates `path` and its missing parents, each with kPrivateDirMode before the umask.
// Directories that exist already, or links to them that an administrator set up, are used
// as they are. Errors read "mkdir <path>: <reason>".
absl::Status MakePrivateDir(const std::string& path);

}  // namespace vigil
