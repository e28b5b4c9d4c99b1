#pragma once
// The open-file counters and limits of the host: /proc/sys/fs/file-nr, file-max and the
// first "* hard nofile" rule of /etc/security/limits.conf.
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>
#include <string_view>
#include <vector>

namespace vigil {

// The text of the error a limits file without a usable rule gives.
inline constexpr const char* kLimitUnable = "/etc/security/limits.conf is commented, limit unable";
// Whether `s` is that error (LimitUnable).
bool IsLimitUnable(const absl::Status& s);

// The fields of the first line; an empty first line is an error.
absl::StatusOr<std::vector<std::string>> FirstLineFields(std::string_view text);
// The fields of the first line with exactly four fields "*", "hard", "nofile", N;
// LimitUnable when there is none (commented rules and rules with a trailing comment
// never match).
absl::StatusOr<std::vector<std::string>> HardNofileRule(std::string_view text);

// Reads `path`; mode 0: FirstLineFields, mode 1: HardNofileRule, else "bad mode".
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

}  // namespace vigil
