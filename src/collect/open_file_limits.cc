/*
 * Reads a small file whole and returns the fields of one chosen line. The mode given to
 * getSysOpenFileStat selects the parser, and the status code tells an unreadable file, an empty
 * first line and a missing rule apart.
 */
#include "collect/open_file_limits.h"

#include "procfs/file_buffer.h"
#include "procfs/text.h"

namespace vigil {

namespace {

// Copies the fields, because the views point into a buffer that is gone once getSysOpenFileStat
// returns.
std::vector<std::string> Strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

}  // namespace

// Compares code and text, so another not-found error is not taken for a missing rule.
bool IsLimitUnable(const absl::Status& s) { return absl::IsNotFound(s) && s.message() == kLimitUnable; }

absl::StatusOr<std::vector<std::string>> FirstLineFields(std::string_view text) {
  LineReader lines(text);
  std::string_view line;
  std::vector<std::string_view> fields;
  if (lines.Next(line)) SplitFields(line, fields);
  if (fields.empty()) return absl::DataLossError("empty first line");
  return Strings(fields);
}

absl::StatusOr<std::vector<std::string>> HardNofileRule(std::string_view text) {
  LineReader lines(text);
  std::string_view line;
  std::vector<std::string_view> fields;
  while (lines.Next(line)) {
    SplitFields(line, fields);
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") return Strings(fields);
  }
  return absl::NotFoundError(kLimitUnable);
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return absl::InvalidArgumentError("bad mode");
  FileBuffer buf;
  std::string err;
  if (!buf.Read(path, err)) return absl::UnavailableError(err);
  return mode == 0 ? FirstLineFields(buf.Text()) : HardNofileRule(buf.Text());
}

}  // namespace vigil
