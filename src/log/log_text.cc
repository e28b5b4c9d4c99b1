#include "log/log_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace vigil {
namespace {

// Length of the valid UTF-8 sequence starting at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

void AppendEscaped(std::string& out, unsigned char b) {
  switch (b) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
  }
}

}  // namespace

std::string LoggedBody(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLoggedBodyLimit) + 32);
  std::string unit;  // the escaped form of one character or one byte
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t used = 1;
    unit.clear();
    if (b < 0x20 || b == 0x7f) {
      AppendEscaped(unit, b);
    } else if (b < 0x80) {
      unit.push_back(static_cast<char>(b));
    } else if (size_t n = Utf8SequenceLength(text, i); n == 0) {
      AppendEscaped(unit, b);
    } else if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // A C1 control: terminals act on some of them as they do on ESC.
      AppendEscaped(unit, b);
      AppendEscaped(unit, static_cast<unsigned char>(text[i + 1]));
      used = 2;
    } else {
      unit.assign(text.substr(i, n));
      used = n;
    }
    if (out.size() + unit.size() > kLoggedBodyLimit) {
      fmt::format_to(std::back_inserter(out), "...({} bytes)", text.size());
      return out;
    }
    out += unit;
    i += used;
  }
  return out;
}

}  // namespace vigil
