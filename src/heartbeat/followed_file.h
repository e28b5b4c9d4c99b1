#pragma once
// Opening the followed system log, for the follower and for the scans that count its
// lines. The agent runs as root, and the log's directory may be writable by others (a
// group of log writers, a bind mount): a symbolic link planted under the log's name must
// not make the agent read a file the link names. So a symbolic link at the path (and at
// the last component of each path a link names, for a chain of links) is followed only
// when the link itself belongs to root or to the agent's effective uid; a link owned by
// anyone else is refused, and callers treat the file as not there.
//
// Nothing can change between the check and the open: where there is no link the file is
// opened with O_NOFOLLOW (a link put there after the look fails the open); a link is
// opened itself (O_PATH | O_NOFOLLOW), its owner and its target are read through that
// descriptor, and the target is opened relative to the directory the link was found in.
// Links in the directories above the last component are followed as the system does.
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>

namespace vigil {

// Symbolic links followed in a row before the open gives up (ELOOP).
inline constexpr int kMaxFollowedLinks = 8;

// A read-only, blocking, close-on-exec descriptor of the file at `path`, owned by the
// caller. Errors read "open <path>: <reason>": a refused link fails as IsRefusedLink
// tells, other failures carry the errno's status code (NotFound when nothing is there).
absl::StatusOr<int> OpenFollowedFile(const std::string& path);

// True for the failure of a symbolic link owned by another user.
bool IsRefusedLink(const absl::Status& st);

}  // namespace vigil
