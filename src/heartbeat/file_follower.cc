#include "heartbeat/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "heartbeat/followed_file.h"
#include "heartbeat/line_reader.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The inotify side: the directory (for the name coming and going) and the open file (for
// writes, truncation, removal). Optional: with none of it the follower polls.
class Watches {
 public:
  Watches(const std::string& path, bool enabled) {
    std::filesystem::path p(path);
    dir_ = p.parent_path().empty() ? "." : p.parent_path().string();
    if (enabled) fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
  int fd() const { return fd_.get(); }
  // Whether every change of the file can be waited for (else: poll).
  bool Complete() const { return fd_.get() >= 0 && dir_wd_ >= 0 && (file_open_ ? file_wd_ >= 0 : true); }

  // Watches the directory when it is not watched yet (it may have been missing).
  void WatchDir() {
    if (fd_.get() < 0 || dir_wd_ >= 0) return;
    dir_wd_ = ::inotify_add_watch(
        fd_.get(), dir_.c_str(),
        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  }
  // Watches the file just opened at `path` (by its name: the inode it now is).
  void WatchFile(const std::string& path) {
    file_open_ = true;
    if (fd_.get() < 0) return;
    UnwatchFile();
    file_open_ = true;
    file_wd_ = ::inotify_add_watch(fd_.get(), path.c_str(),
                                   IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE);
  }
  void UnwatchFile() {
    if (fd_.get() >= 0 && file_wd_ >= 0) ::inotify_rm_watch(fd_.get(), file_wd_);
    file_wd_ = -1;
    file_open_ = false;
  }
  // Reads the pending events (any of them only means: look again), noting watches that
  // ended.
  void Drain() {
    alignas(inotify_event) char buf[4096];
    while (fd_.get() >= 0) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->wd == dir_wd_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) dir_wd_ = -1;
        if (ev->wd == file_wd_ && (ev->mask & IN_IGNORED)) file_wd_ = -1;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  Fd fd_;
  std::string dir_;
  int dir_wd_ = -1;
  int file_wd_ = -1;
  bool file_open_ = false;
};

}  // namespace

FileFollower::FileFollower(std::string path, FollowerOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

void FileFollower::Event(const std::string& text) const {
  if (options_.on_event) {
    options_.on_event(text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

absl::Status FileFollower::Run(std::stop_token stop, const LineFn& fn) {
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return absl::InternalError(std::string("eventfd: ") + std::strerror(errno));
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  Watches watches(path_, options_.use_inotify);
  Fd file;
  struct stat opened {};
  off_t offset = 0;
  int64_t lineno = 0;
  LineReader reader;
  auto buf = std::make_unique<char[]>(kReadChunk);
  bool waiting_reported = false;
  std::string refused_link;  // the refusal of a link under the name, while it lasts
  const std::string shown = LoggedBody(path_);

  auto deliver = [&](std::string_view line) { fn(line, ++lineno); };
  // Reads what the open file has now.
  auto read_all = [&] {
    while (!stop.stop_requested()) {
      ssize_t n = ::read(file.get(), buf.get(), kReadChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      offset += n;
      reader.Feed(std::string_view(buf.get(), static_cast<size_t>(n)), deliver);
    }
  };
  // The open file is done with (moved away or removed): its last line, even without a
  // line end, is complete.
  auto close_file = [&] {
    read_all();
    reader.FlushPartial(deliver);
    watches.UnwatchFile();
    file.Reset();
  };

  while (!stop.stop_requested()) {
    watches.WatchDir();
    bool changed = false;
    if (file.get() < 0) {
      absl::StatusOr<int> fd = OpenFollowedFile(path_);
      if (fd.ok()) {
        file.Reset(*fd);
        ::fstat(*fd, &opened);
        offset = 0;
        lineno = 0;
        reader.Reset();
        watches.WatchFile(path_);
        if (waiting_reported) Event("[klog][follow] " + shown + " appeared, following it from its first line");
        waiting_reported = false;
        refused_link.clear();
        changed = true;
      } else {
        // Waiting is reported once, as before; a link refused is reported (also in the
        // agent's log) each time one is found after the file was absent or another one.
        std::string why(fd.status().message());
        const bool refused = IsRefusedLink(fd.status());
        if (!waiting_reported || (refused && why != refused_link)) {
          if (refused) WARNF("[klog][follow] %s; waiting as for a missing file", LoggedBody(why));
          Event("[klog][follow] waiting for " + shown + " to appear: " + LoggedBody(why));
          waiting_reported = true;
        }
        refused_link = refused ? std::move(why) : std::string();
      }
    }
    if (file.get() >= 0) {
      read_all();
      struct stat now {};
      if (::stat(path_.c_str(), &now) != 0) {
        close_file();
        Event("[klog][follow] " + shown + " was moved away or removed, waiting for it to appear again");
        waiting_reported = true;
        changed = true;
      } else if (now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) {
        close_file();
        Event("[klog][follow] " + shown + " was replaced, following the new file from its first line");
        changed = true;
      } else if (now.st_size < offset) {
        ::lseek(file.get(), 0, SEEK_SET);
        offset = 0;
        lineno = 0;
        reader.Reset();
        Event("[klog][follow] " + shown + " was truncated, following it from its first line");
        changed = true;
      }
    }
    if (changed) continue;

    const Duration wait = watches.Complete() ? options_.recheck : options_.poll;
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {watches.fd(), POLLIN, 0}};
    const int nfds = watches.fd() >= 0 ? 2 : 1;
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (::poll(fds, nfds, ms) > 0 && nfds == 2 && (fds[1].revents & POLLIN)) watches.Drain();
  }
  return absl::OkStatus();
}

}  // namespace vigil
