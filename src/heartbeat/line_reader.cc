#include "heartbeat/line_reader.h"

#include <algorithm>
#include <cstring>

namespace vigil {

void LineReader::Keep(std::string_view piece) {
  const size_t room = kMaxLine - partial_.size();
  if (piece.size() > room) cut_ = true;
  partial_.append(piece.data(), std::min(room, piece.size()));
}

void LineReader::Feed(std::string_view data, const LineFn& fn) {
  while (!data.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    if (!nl) {
      Keep(data);
      return;
    }
    std::string_view piece(data.data(), nl - data.data());
    data.remove_prefix(piece.size() + 1);
    if (partial_.empty() && !cut_) {
      // The common case: a whole line inside this read, given without a copy.
      fn(piece.substr(0, std::min(piece.size(), kMaxLine)));
      continue;
    }
    Keep(piece);
    fn(partial_);
    Reset();
  }
}

void LineReader::FlushPartial(const LineFn& fn) {
  if (!HasPartial()) return;
  fn(partial_);
  Reset();
}

void LineReader::Reset() {
  partial_.clear();
  cut_ = false;
  // A very long line should not keep its buffer for the life of the follower.
  if (partial_.capacity() > 4096) partial_.shrink_to_fit();
}

}  // namespace vigil
