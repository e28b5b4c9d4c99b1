#include "util/task.h"

#include <pthread.h>

namespace vigil {

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    SetThreadName(name);
    fn();
  }).detach();
}

}  // namespace vigil
