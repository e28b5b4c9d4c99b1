/*
 * Detached threads cannot be joined: what fn refers to must outlive them.
 */
#include "util/task.h"

namespace vigil {

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    SetThreadName(name);
    fn();
  }).detach();
}

}  // namespace vigil
