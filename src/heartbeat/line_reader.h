#pragma once
// Splits bytes read from a file into lines without their line end, keeping at most
// kMaxLine bytes of any one line: a longer line is delivered cut to its first kMaxLine
// bytes when its line end arrives, and the rest of it is read and dropped. So memory stays
// bounded whatever the line lengths. A last line without line end is held until its end
// comes (or until the caller takes it).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vigil {

class LineReader {
 public:
  // The most of a line that is kept; as long as the longest line the scans accept.
  static constexpr size_t kMaxLine = 65536;

  using LineFn = std::function<void(std::string_view line)>;

  // Feeds what a read returned; calls fn for every line it completes.
  void Feed(std::string_view data, const LineFn& fn);
  // Whether part of a line is held.
  bool HasPartial() const { return !partial_.empty() || cut_; }
  // Gives the held part as a line (the file will not grow any more) and forgets it.
  void FlushPartial(const LineFn& fn);
  // Forgets the held part (the file was truncated).
  void Reset();

 private:
  void Keep(std::string_view piece);

  std::string partial_;
  bool cut_ = false;  // the held line was longer than kMaxLine
};

}  // namespace vigil
