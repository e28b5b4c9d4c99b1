/*
 * Follows the kernel entries of a systemd journal and passes each to a callback as a syslog-style
 * line. Run opens the journal, filters it, sets the read position from the saved cursor or the
 * end, then reads until nothing is left and sleeps in poll until the journal changes or a stop is
 * requested. The cursor is saved after the callback has had the line, so an interruption between
 * the two repeats an entry instead of losing it. The journal handle is used by Run's own thread
 * alone; the stop callback touches only an eventfd.
 */
#include "heartbeat/journal_follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "heartbeat/klog_record.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "util/unique_fd.h"

namespace vigil {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct JournalClose {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using JournalPtr = std::unique_ptr<sd_journal, JournalClose>;

// `r` is a negative errno, as sd-journal returns it, hence the sign change: -2 gives the text of
// ENOENT.
absl::Status JournalError(const std::string& what, int r) {
  return absl::UnavailableError(what + ": " + std::strerror(-r));
}

absl::StatusOr<JournalPtr> OpenJournal(const std::string& directory) {
  sd_journal* j = nullptr;
  const int r = directory.empty() ? sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
                                  : sd_journal_open_directory(&j, directory.c_str(), 0);
  if (r < 0) return JournalError(directory.empty() ? "open the system journal" : "open journal " + directory, r);
  return JournalPtr(j);
}

// The value of `field` in the current entry, empty when it has none. It stays valid only
// until the next read of the journal (another field included).
std::string_view Field(sd_journal* j, const char* field) {
  const void* data = nullptr;
  size_t len = 0;
  if (sd_journal_get_data(j, field, &data, &len) < 0) return {};
  std::string_view all(static_cast<const char*>(data), len);
  // The library returns the name along with the value: for "MESSAGE=abc" the prefix is 7 + 1 = 8
  // and "abc" is left.
  const size_t prefix = std::strlen(field) + 1;  // "FIELD="
  return all.size() < prefix ? std::string_view() : all.substr(prefix);
}

// The library allocates the cursor text and the caller must free it, so it is copied first. Empty
// on failure, which Run takes as nothing to save.
std::string Cursor(sd_journal* j) {
  char* c = nullptr;
  if (sd_journal_get_cursor(j, &c) < 0 || c == nullptr) return {};
  std::string out(c);
  ::free(c);
  return out;
}

// Puts the read position after the last entry the journal holds now. With none, at its
// head: a position at the tail of an empty journal would stay there as entries come.
void SeekEnd(sd_journal* j) {
  sd_journal_seek_tail(j);
  // Stepping back puts the position on the last matching entry, so the next sd_journal_next gives
  // the first one that comes later.
  if (sd_journal_previous(j) <= 0) sd_journal_seek_head(j);
}

}  // namespace

std::string JournalKernelLine(uint64_t realtime_usec, std::string_view host, std::string_view message) {
  const time_t secs = static_cast<time_t>(realtime_usec / 1000000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  // The day is padded with a space, as in "Jan  5 03:04:09 ", in local time. That is 16
  // characters, well within the buffer.
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(host.empty() ? std::string_view("localhost") : host);
  line.append(" kernel: ");
  line.append(message.substr(0, kJournalMaxMessage));
  return line;
}

bool JournalReadable(const std::string& directory) {
  absl::StatusOr<JournalPtr> j = OpenJournal(directory);
  if (!j.ok()) return false;
  uint64_t bytes = 0;
  // A directory can open without holding any journal file, so some disk usage is required as well.
  return sd_journal_get_usage(j->get(), &bytes) >= 0 && bytes > 0;
}

JournalFollower::JournalFollower(JournalFollowerOptions options) : options_(std::move(options)) {}

absl::Status JournalFollower::Run(std::stop_token stop, const LineFn& fn) {
  absl::StatusOr<JournalPtr> opened = OpenJournal(options_.directory);
  if (!opened.ok()) return opened.status();
  sd_journal* j = opened->get();
  if (int r = sd_journal_add_match(j, "_TRANSPORT=kernel", 0); r < 0) return JournalError("match kernel entries", r);
  // Spares the library from unpacking huge messages. The threshold counts the "MESSAGE=" prefix
  // too and is only a hint, so JournalKernelLine still cuts the text.
  sd_journal_set_data_threshold(j, kJournalMaxMessage + sizeof "MESSAGE=");
  const int jfd = sd_journal_get_fd(j);
  if (jfd < 0) return JournalError("watch the journal", jfd);

  // Where to start: after the saved cursor when the journal still holds its entry, else
  // at the end.
  absl::StatusOr<std::string> saved = ReadKlogRecord(options_.cursor_path);
  // Only the first line of the record counts; without a line end, substr takes it all. A failed
  // read is treated as no cursor.
  std::string cursor = saved.ok() ? std::string(saved->substr(0, saved->find_first_of("\r\n"))) : std::string();
  // Seeking to a cursor whose entry is gone lands on a nearby one, so the position is stepped onto
  // an entry and compared with the cursor. On a match that entry was already delivered, and the
  // loop's first sd_journal_next moves past it.
  if (cursor.empty()) {
    INFO("[sys][CollectKernelLog] journal: no saved cursor, starting after the entries the journal holds");
    SeekEnd(j);
  } else if (sd_journal_seek_cursor(j, cursor.c_str()) < 0 || sd_journal_next(j) <= 0 ||
             sd_journal_test_cursor(j, cursor.c_str()) <= 0) {
    WARNF("[sys][CollectKernelLog] journal: the saved cursor %s is no longer in the journal, starting at its end",
          LoggedBody(cursor));
    SeekEnd(j);
  } else {
    INFO("[sys][CollectKernelLog] journal: continuing after the saved cursor");
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return absl::InternalError(std::string("eventfd: ") + std::strerror(errno));
  // Declared after `wake`, so it is destroyed first: its destructor waits for a running callback,
  // which therefore never writes to a closed descriptor. If the stop was already requested, it
  // runs at once.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  while (!stop.stop_requested()) {
    const int r = sd_journal_next(j);
    if (r < 0) return JournalError("read the journal", r);
    if (r > 0) {
      uint64_t usec = 0;
      sd_journal_get_realtime_usec(j, &usec);
      // Copied, because reading MESSAGE next makes the view of this field invalid.
      const std::string host(Field(j, "_HOSTNAME"));
      fn(JournalKernelLine(usec, host, Field(j, "MESSAGE")));
      const std::string at = Cursor(j);
      if (!at.empty()) {
        // A failed save does not end the following; a restart would then continue from an older
        // cursor and repeat entries.
        if (absl::Status st = writeDateToFile(options_.cursor_path, at); !st.ok()) {
          ERRORF("[sys][CollectKernelLog] journal: save cursor failed,error: %v",
                 LoggedBody(std::string(st.message())));
        }
      }
      // Reads all waiting entries before sleeping, with the stop tested between them.
      continue;
    }
    // Nothing new: wait for the journal's notification (or its own timeout) or the stop.
    uint64_t until = 0;
    // -1 lets poll wait without limit, for when the journal asks for no timeout.
    int timeout_ms = -1;
    if (sd_journal_get_timeout(j, &until) >= 0 && until != static_cast<uint64_t>(-1)) {
      struct timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      // The deadline is absolute monotonic time in microseconds. It is rounded up so that poll
      // does not wake just short of it: 1500 left gives 2 ms. The wait is capped at a minute,
      // which also keeps the value within int.
      timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
    }
    pollfd fds[2] = {{jfd, static_cast<short>(sd_journal_get_events(j)), 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      return absl::InternalError(std::string("poll: ") + std::strerror(errno));
    }
    if (stop.stop_requested()) break;
    // Takes in the notification; without it the descriptor would stay readable and poll would
    // return at once each time.
    sd_journal_process(j);
  }
  return absl::OkStatus();
}

}  // namespace vigil
