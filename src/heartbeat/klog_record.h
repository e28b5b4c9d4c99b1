#pragma once
// The position record "kernel.record": the text of the last processed kernel line, so
// that the follower resumes after it. It holds a line of a log that ordinary users may not
// read, so it is private to the agent (mode 0600), and it is replaced whole: the new text
// goes to a new temporary file in the same directory, which then takes the record's name.
// A crash of the agent at any moment leaves the old record or the new one, never a cut
// line that could match a wrong line of the file. Neither file is followed through a
// symbolic link. The record is not synced to disk: after a power failure the file system
// may hold an older record (the lines after it are examined again) or, having lost the
// newest data, an empty one.
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>
#include <string_view>

namespace vigil {

inline constexpr char kKlogRecordName[] = "kernel.record";

// The record's text (empty for an empty file). Reads at most a few lines' worth: the
// record is one line of the followed file, and no longer than the follower keeps of one.
absl::StatusOr<std::string> ReadKlogRecord(const std::string& path);

// writeDateToFile: replaces the record with `text`.
absl::Status writeDateToFile(const std::string& path, std::string_view text);

}  // namespace vigil
