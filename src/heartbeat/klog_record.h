#pragma once
// The position record "kernel.record": the text of the last processed kernel line, so
// that the follower resumes after it. It holds a line of a log that ordinary users may not
// read, so it is private to the agent (mode 0600), and it is replaced whole (see
// ReplaceOwnFile): a crash of the agent at any moment leaves the old record or the new
// one, never a cut line that could match a wrong line of the file. After a power failure
// the record may be older (the lines after it are examined again) or empty.
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>
#include <string_view>

namespace vigil {

inline constexpr char kKlogRecordName[] = "kernel.record";

// The record's text (empty for an empty file). Only the agent's own regular file is read
// (see OpenExisting); NotFound when there is none. Reads at most a few lines' worth: the
// record is one line of the followed file, and no longer than the follower keeps of one.
absl::StatusOr<std::string> ReadKlogRecord(const std::string& path);

// writeDateToFile: replaces the record with `text`.
absl::Status writeDateToFile(const std::string& path, std::string_view text);

}  // namespace vigil
