#pragma once
// The statfs system call behind an interface, so the filesystem collector can be tested
// on made-up filesystems.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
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
// cannot hold up the others. The stuck call is left to finish on its own thread; until it
// does, further calls for the same path fail at once instead of piling up threads.
class TimedStatFs : public StatFs {
 public:
  TimedStatFs(StatFs& inner, std::chrono::milliseconds limit) : inner_(inner), limit_(limit) {}
  bool Stat(const std::string& path, FsStats& out, std::string& err) override;
  // Paths whose call has not returned yet.
  size_t Pending() const;

 private:
  StatFs& inner_;
  const std::chrono::milliseconds limit_;
  // Shared with the helper threads, which may outlive a call.
  struct State {
    std::mutex mu;
    std::set<std::string> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The statfs used in production: the real call with a 5-second limit.
StatFs& SystemStatFs();

}  // namespace vigil
