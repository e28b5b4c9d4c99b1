#pragma once
// A group of named, joinable tasks that share one stop request. Every long-running loop
// of the agent is a task of a group: it takes the group's stop token, sleeps through the
// clock with that token, and returns soon after a stop is requested. The owner stops and
// joins the group before anything the tasks use is destroyed (declare the group after
// those members, or call StopAndJoin in the owner's destructor).
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace vigil {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Requests a stop and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread named `name` (at most 15 characters are kept). A task spawned
  // after the stop request still starts, with its token already stopped.
  void Spawn(const std::string& name, std::function<void(std::stop_token)> fn);

  void RequestStop() { stop_.request_stop(); }
  bool StopRequested() const { return stop_.stop_requested(); }
  std::stop_token Token() const { return stop_.get_token(); }

  // Requests a stop and waits for every task to return. With a limit, tasks still
  // running when it passes are detached and false is returned; the caller then ends the
  // process without destroying what they use.
  void StopAndJoin();
  bool StopAndJoinFor(Duration limit);

  // Names of the tasks that have not returned yet, in start order.
  std::vector<std::string> Running() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    bool done = false;
  };

  // Whether every task of `tasks` has returned; called with mu_ held.
  static bool AllDone(const std::list<Task>& tasks);

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;  // guarded by mu_; a list so that Task addresses are stable
};

// Names the calling thread (at most 15 characters are kept).
void SetThreadName(const std::string& name);

}  // namespace vigil
