#pragma once
// The statfs system call behind an interface, so the filesystem collector can be tested
// on made-up filesystems.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vigil {

struct FsStats {
  uint64_t Blocks = 0;  // f_blocks
  uint64_t Bfree = 0;   // f_bfree
  uint64_t Bavail = 0;  // f_bavail
  uint64_t Frsize = 0;  // f_frsize
  uint64_t Files = 0;   // f_files
  uint64_t Ffree = 0;   // f_ffree
};

class StatFs {
 public:
  virtual ~StatFs() = default;
  virtual bool Stat(const std::string& path, FsStats& out, std::string& err) = 0;
};

class RealStatFs : public StatFs {
 public:
  bool Stat(const std::string& path, FsStats& out, std::string& err) override;
};

// Gives up on a call that takes longer than `limit`, so one unresponsive network mount
// cannot hold up the others. Calls run on a worker thread that stays for the next call; a
// call that does not return keeps its worker stuck in the kernel, and only then does the
// next call start another worker. Until a stuck call returns, further calls for the same
// path fail at once instead of piling up threads.
class TimedStatFs : public StatFs {
 public:
  TimedStatFs(StatFs& inner, std::chrono::milliseconds limit);
  // Idle workers end; a stuck one ends once its call returns.
  ~TimedStatFs() override;
  bool Stat(const std::string& path, FsStats& out, std::string& err) override;
  // Paths whose call has not returned yet.
  size_t Pending() const;
  // Worker threads alive (idle, busy or stuck).
  int WorkersForTest() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> state);

  const std::chrono::milliseconds limit_;
  // Shared with the workers, which may outlive a call and this object.
  std::shared_ptr<State> state_;
};

// The statfs used in production: the real call with a 5-second limit.
StatFs& SystemStatFs();

}  // namespace vigil
