#pragma once
// The threads that run an HTTP listener's handlers. A thread starts when a job arrives and
// every thread is busy (up to a bound), and ends after it has been idle for a while, so a
// listener with no requests costs no handler thread at all.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vigil {

class HandlerPool {
 public:
  HandlerPool(std::string name, int max_threads, std::chrono::milliseconds idle_limit);
  // Shutdown().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on a pool thread. After Shutdown the job is dropped.
  void Submit(std::function<void()> job);
  // Drops the jobs not yet started and waits for those running. Must not be called from a
  // job.
  void Shutdown();
  // Threads alive now.
  int Threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by mu_; the thread takes no lock after setting it
  };

  void Work(Worker* self);
  // Joins the threads that ended on their own; called with mu_ held, joins after release.
  std::vector<std::thread> TakeFinished();

  const std::string name_;
  const int max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<Worker> workers_;               // guarded by mu_; a list so Worker addresses are stable
  int alive_ = 0;                           // guarded by mu_: workers not finished
  int idle_ = 0;                            // guarded by mu_: workers waiting for a job
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace vigil
