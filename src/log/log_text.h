#pragma once
// Text that arrives from outside the agent (request bodies, spool lines, parser errors that
// quote them) written into a log line. A client must neither start a log line of its own
// nor fill the disk through the log, so such text is logged through LoggedBody: control
// characters and bytes that are not UTF-8 are escaped, and the result is cut.
#include <cstddef>
#include <string>
#include <string_view>

namespace vigil {

// The most bytes of escaped text LoggedBody writes before the length note.
inline constexpr size_t kLoggedBodyLimit = 1024;

// `text` made safe for one log line:
// - line feed, carriage return and tab as \n, \r, \t; every other byte below 0x20, DEL
//   (0x7f), the C1 controls (U+0080 to U+009F) and every byte that is not part of a valid
//   UTF-8 sequence as \xNN (two lower-case hex digits per byte); everything else as it is;
// - when the escaped text is longer than kLoggedBodyLimit bytes, it is cut at the last
//   whole character or escape that fits (a valid UTF-8 sequence is never split) and
//   "...(N bytes)" follows, N being the length of `text` itself.
std::string LoggedBody(std::string_view text);

}  // namespace vigil
