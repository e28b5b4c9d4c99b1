#pragma once
// Background tasks: detached named threads that run for the life of the process.
#include <functional>
#include <string>
#include <thread>

namespace vigil {

// Starts fn on its own thread named `name` (at most 15 characters are kept).
void Go(const std::string& name, std::function<void()> fn);

// Names the calling thread.
void SetThreadName(const std::string& name);

}  // namespace vigil
