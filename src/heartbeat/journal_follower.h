#pragma once
// Follows the kernel's messages in the systemd journal (entries with _TRANSPORT=kernel)
// through libsystemd's sd-journal. Each new entry becomes the line a syslog file holds for
// it, "Mon DD hh:mm:ss HOST kernel: MESSAGE" (the entry's realtime stamp in local time, a
// day below 10 padded with a blank), so that the kernel-log rules see exactly what the file
// source gives them. It waits on the journal's own notification (inotify on the journal
// files and their directories), so an idle journal costs no CPU.
//
// Position: the cursor of the last examined entry, in "kernel.cursor" beside the file
// source's record (mode 0600, replaced whole, as the record is). A restart continues after
// it. Without one the follower starts at the journal's end: what the journal holds already
// is skipped, as the file source skips the lines a file has when it is first opened. A
// cursor the journal no longer holds (its file was vacuumed) also starts at the end, with
// one log line.
#include <absl/status/status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vigil {

inline constexpr char kKlogCursorName[] = "kernel.cursor";
// A message is kept up to this many bytes; the rest is cut.
inline constexpr size_t kJournalMaxMessage = 65536;

// The syslog line of a kernel message logged at `realtime_usec` (microseconds since the
// epoch) on `host`.
std::string JournalKernelLine(uint64_t realtime_usec, std::string_view host, std::string_view message);

// Whether a journal can be read: `directory` (or the system journal when empty) opens and
// holds at least one journal file this process may read.
bool JournalReadable(const std::string& directory);

struct JournalFollowerOptions {
  // A directory of journal files; empty: the system journal (the local machine's).
  std::string directory;
  // The cursor file.
  std::string cursor_path;
};

class JournalFollower {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  explicit JournalFollower(JournalFollowerOptions options);

  // Delivers every kernel entry after the saved position until `stop` is requested (OK
  // then), saving the cursor after each. An error only when the journal cannot be opened.
  absl::Status Run(std::stop_token stop, const LineFn& fn);

 private:
  const JournalFollowerOptions options_;
};

}  // namespace vigil
