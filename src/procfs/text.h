#pragma once
// Splitting and number parsing for kernel text files, without regular expressions and
// without allocating: fields are views into the file buffer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vigil {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s);

// Fields separated by runs of white space; `out` is cleared and refilled.
void SplitFields(std::string_view s, std::vector<std::string_view>& out);

// The first field and the rest of the text after it.
std::string_view FirstField(std::string_view s, std::string_view* rest = nullptr);

// Walks a text line by line; the last line may lack its newline.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool Next(std::string_view& line);

 private:
  std::string_view rest_;
};

// Whole-field decimal parsing. On failure `err` (when given) reads like
// `strconv.ParseUint: parsing "x": invalid syntax`.
bool ParseUint64(std::string_view s, uint64_t& v, std::string* err = nullptr);
bool ParseInt64(std::string_view s, int64_t& v, std::string* err = nullptr);
bool ParseFloat64(std::string_view s, double& v, std::string* err = nullptr);

}  // namespace vigil
