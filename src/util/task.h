#pragma once
// Background tasks: detached named threads that run for the life of the process.
#include <functional>
#include <string>
#include <thread>

#include "util/task_group.h"

namespace vigil {

// Starts fn on its own thread named `name` (at most 15 characters are kept).
void Go(const std::string& name, std::function<void()> fn);

}  // namespace vigil
