#include "log/log_file_writer.h"

#include <unistd.h>

#include "log/stderr_sink.h"
#include "util/task_group.h"

namespace vigil {

LogFileWriter::LogFileWriter(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {
  thread_ = std::thread([this] {
    SetThreadName("log-writer");
    Run();
  });
}

LogFileWriter::~LogFileWriter() { Stop(); }

bool LogFileWriter::Push(Item item) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  // Counted before the push: a Flush that sees the count waits for this item too, and
  // one that does not was called before the item was taken.
  pushed_.fetch_add(1);
  if (queue_.Push(item)) return true;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  done_.fetch_add(1);  // refused: nothing left to wait for
  return false;
}

bool LogFileWriter::TryWrite(std::string_view line) { return Push(Item{std::string(line)}); }

bool LogFileWriter::SwitchTo(int fd, bool owns_fd) { return Push(Item{{}, fd, owns_fd}); }

void LogFileWriter::Run() {
  while (auto item = queue_.Pop()) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (item->fd >= 0) {
      if (owns_fd_ && fd_ >= 0) ::close(fd_);
      fd_ = item->fd;
      owns_fd_ = item->owns_fd;
    } else {
      WriteAllToFd(fd_, item->line);
    }
    done_.fetch_add(1);
    if (flushers_.load() > 0) {
      std::lock_guard lk(flush_mu_);
      flushed_.notify_all();
    }
  }
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFileWriter::Flush() {
  const uint64_t target = pushed_.load();
  flushers_.fetch_add(1);
  {
    std::unique_lock lk(flush_mu_);
    flushed_.wait(lk, [&] { return done_.load() >= target || queue_.Closed(); });
  }
  flushers_.fetch_sub(1);
  // A stopped writer has written everything it took before its task ended.
  if (queue_.Closed() && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    std::call_once(stopped_, [this] { thread_.join(); });
  }
}

void LogFileWriter::Stop() {
  queue_.Close();
  {
    std::lock_guard lk(flush_mu_);
    flushed_.notify_all();
  }
  std::call_once(stopped_, [this] {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  });
}

}  // namespace vigil
