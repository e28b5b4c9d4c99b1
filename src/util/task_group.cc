#include "util/task_group.h"

#include <pthread.h>

namespace vigil {

void SetThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

TaskGroup::~TaskGroup() { StopAndJoin(); }

bool TaskGroup::AllDone(const std::list<Task>& tasks) {
  for (const Task& t : tasks)
    if (!t.done) return false;
  return true;
}

void TaskGroup::Spawn(const std::string& name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  Task& task = tasks_.emplace_back();
  task.name = name;
  // The thread starts under the lock, so it cannot mark itself done before it is listed.
  task.thread = std::jthread([this, &task, fn = std::move(fn), token = stop_.get_token()] {
    SetThreadName(task.name);
    fn(token);
    std::lock_guard done_lk(mu_);
    task.done = true;
    cv_.notify_all();
  });
}

void TaskGroup::StopAndJoin() {
  RequestStop();
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  // Tasks detached by an earlier StopAndJoinFor still write their entry: wait for them.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return AllDone(tasks); });
}

bool TaskGroup::StopAndJoinFor(Duration limit) {
  RequestStop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  bool all = cv_.wait_until(lk, deadline, [&] { return AllDone(tasks_); });
  for (Task& t : tasks_) {
    if (!t.thread.joinable()) continue;
    if (t.done) {
      t.thread.join();  // returns at once: the body has ended
    } else {
      t.thread.detach();
    }
  }
  // Detached tasks still write their done flag: their entries stay.
  tasks_.remove_if([](const Task& t) { return t.done; });
  return all;
}

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const Task& t : tasks_)
    if (!t.done) out.push_back(t.name);
  return out;
}

}  // namespace vigil
