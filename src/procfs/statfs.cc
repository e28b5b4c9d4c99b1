#include "procfs/statfs.h"

#include <sys/statfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "util/task.h"

namespace vigil {

bool RealStatFs::Stat(const std::string& path, FsStats& out, std::string& err) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    err = "statfs " + path + ": " + std::strerror(errno);
    return false;
  }
  out.Blocks = st.f_blocks;
  out.Bfree = st.f_bfree;
  out.Bavail = st.f_bavail;
  out.Frsize = st.f_frsize;
  out.Files = st.f_files;
  out.Ffree = st.f_ffree;
  return true;
}

bool TimedStatFs::Stat(const std::string& path, FsStats& out, std::string& err) {
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    FsStats stats;
    std::string err;
  };
  {
    std::lock_guard lk(state_->mu);
    if (!state_->pending.insert(path).second) {
      err = "statfs " + path + ": an earlier call has not returned yet";
      return false;
    }
  }
  auto call = std::make_shared<Call>();
  std::thread([call, state = state_, &inner = inner_, path] {
    SetThreadName("statfs");
    FsStats stats;
    std::string e;
    bool ok = inner.Stat(path, stats, e);
    {
      std::lock_guard lk(state->mu);
      state->pending.erase(path);
    }
    std::lock_guard lk(call->mu);
    call->done = true;
    call->ok = ok;
    call->stats = stats;
    call->err = std::move(e);
    call->cv.notify_all();
  }).detach();

  std::unique_lock lk(call->mu);
  if (!call->cv.wait_for(lk, limit_, [&] { return call->done; })) {
    err = "statfs " + path + ": no answer within " + std::to_string(limit_.count()) + " ms";
    return false;
  }
  if (!call->ok) {
    err = call->err;
    return false;
  }
  out = call->stats;
  return true;
}

size_t TimedStatFs::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->pending.size();
}

StatFs& SystemStatFs() {
  static RealStatFs real;
  static TimedStatFs timed(real, std::chrono::seconds(5));
  return timed;
}

}  // namespace vigil
