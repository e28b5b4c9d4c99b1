#pragma once
// Forwards a stop request from an outer token (a task group's) to an object's own stop
// source for as long as the link lives, so that either the owner's Stop() or the group's
// stop ends the object's loops and every wait inside them.
#include <functional>
#include <stop_token>

namespace vigil {

class StopLink {
 public:
  StopLink(std::stop_token outer, std::stop_source& inner)
      : cb_(std::move(outer), std::function<void()>([&inner] { inner.request_stop(); })) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace vigil
