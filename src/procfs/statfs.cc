/*
 * Fills FsStats from the statfs call, either directly or with a time limit. TimedStatFs::Stat
 * queues a Call under the mutex and waits on done_cv, while a detached thread in Work takes it,
 * runs the inner Stat with the mutex released and stores the answer in the Call. State and Call
 * are shared pointers, so a caller that gave up, or a destroyed TimedStatFs, leaves the worker
 * with valid memory.
 */
#include "procfs/statfs.h"

#include <sys/statfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "util/task_group.h"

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

struct TimedStatFs::State {
  explicit State(StatFs& s) : inner(s) {}
  struct Call {
    std::string path;
    bool done = false;
    bool ok = false;
    FsStats stats;
    std::string err;
  };
  // Held by reference, so it must outlive every worker, even one still stuck after the TimedStatFs
  // is gone.
  StatFs& inner;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // a call is queued, or the object is gone
  std::condition_variable done_cv;  // a call has returned
  std::set<std::string> pending;    // paths whose call has not returned
  std::deque<std::shared_ptr<Call>> queue;
  int workers = 0;
  int idle = 0;
  bool closing = false;
};

TimedStatFs::TimedStatFs(StatFs& inner, std::chrono::milliseconds limit)
    : limit_(limit), state_(std::make_shared<State>(inner)) {}

TimedStatFs::~TimedStatFs() {
  // Wakes the idle workers but does not wait for them, since a stuck one could block the
  // destructor for as long as its call hangs.
  std::lock_guard lk(state_->mu);
  state_->closing = true;
  state_->work_cv.notify_all();
}

void TimedStatFs::Work(std::shared_ptr<State> state) {
  SetThreadName("statfs");
  std::unique_lock lk(state->mu);
  while (true) {
    ++state->idle;
    // A spare worker (one left over from a call that was stuck) ends after a quiet minute.
    bool woken =
        state->work_cv.wait_for(lk, std::chrono::seconds(60), [&] { return state->closing || !state->queue.empty(); });
    --state->idle;
    // Queued calls are still served while closing. After a quiet minute a worker leaves only if
    // another remains: of two, one ends and the last stays.
    if (state->queue.empty() && (state->closing || (!woken && state->workers > 1))) break;
    if (state->queue.empty()) continue;
    auto call = std::move(state->queue.front());
    state->queue.pop_front();
    lk.unlock();
    FsStats stats;
    std::string err;
    bool ok = state->inner.Stat(call->path, stats, err);
    lk.lock();
    // Done even when the caller has timed out, so that the path is accepted again from now on.
    state->pending.erase(call->path);
    call->done = true;
    call->ok = ok;
    call->stats = stats;
    call->err = std::move(err);
    // Callers for different paths share this condition variable, and each checks its own call, so
    // all must be woken.
    state->done_cv.notify_all();
  }
  --state->workers;
}

bool TimedStatFs::Stat(const std::string& path, FsStats& out, std::string& err) {
  std::unique_lock lk(state_->mu);
  if (!state_->pending.insert(path).second) {
    err = "statfs " + path + ": an earlier call has not returned yet";
    return false;
  }
  auto call = std::make_shared<State::Call>();
  call->path = path;
  state_->queue.push_back(call);
  // A worker counts as idle until it has actually woken. With one idle and one call queued none is
  // started; a second call queued before it wakes makes 1 < 2 and starts another.
  if (state_->idle < static_cast<int>(state_->queue.size())) {
    ++state_->workers;
    std::thread(Work, state_).detach();
  }
  state_->work_cv.notify_one();
  // A timeout ends only the wait: the call stays with its worker and the path stays in `pending`.
  if (!state_->done_cv.wait_for(lk, limit_, [&] { return call->done; })) {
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

int TimedStatFs::WorkersForTest() const {
  std::lock_guard lk(state_->mu);
  return state_->workers;
}

StatFs& SystemStatFs() {
  static RealStatFs real;
  static TimedStatFs timed(real, std::chrono::seconds(5));
  return timed;
}

}  // namespace vigil
