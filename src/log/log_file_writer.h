#pragma once
// The writer task of a log file: callers queue finished lines and go on; one thread
// writes them in order to the current descriptor. The descriptor can be switched between
// two lines (a file rotation): the switch is queued like a line, so every line queued
// before it reaches the old file and every line after it the new one, with no second
// writer and no line lost or reordered at the switch.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "log/log_sink.h"
#include "util/bounded_queue.h"

namespace vigil {

class LogFileWriter : public LogSink {
 public:
  // Lines (and switches) that may wait for the writer; a caller waits while it is full.
  static constexpr size_t kQueueCapacity = 1000;

  // Writes to `fd`, closing it when it is switched away from or at Stop if `owns_fd`.
  LogFileWriter(int fd, bool owns_fd);
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  void Write(std::string_view line) override { TryWrite(line); }
  // False when the writer has been stopped and the line was dropped.
  bool TryWrite(std::string_view line);
  void Flush() override;
  void Stop() override;

  // Lines after this one go to `fd` (owned as in the constructor). False after Stop; the
  // caller then still owns `fd`.
  bool SwitchTo(int fd, bool owns_fd);

  // Lines (and switches) queued and not yet taken by the writer task: 0 means the writer
  // has caught up.
  int64_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    std::string line;
    int fd = -1;  // a switch when >= 0
    bool owns_fd = false;
  };

  bool Push(Item item);
  void Run();

  BoundedQueue<Item> queue_{kQueueCapacity};
  // Counted before the push and after the pop, so it never reads below the true number.
  std::atomic<int64_t> queued_{0};
  // Flush waits for `done_` to reach the number of items pushed before it.
  std::atomic<uint64_t> pushed_{0}, done_{0};
  std::atomic<int> flushers_{0};
  std::mutex flush_mu_;
  std::condition_variable flushed_;
  // Touched by the writer task alone once it runs.
  int fd_;
  bool owns_fd_;
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace vigil
