#pragma once
// A listener served on a thread of its own on a free loopback port for the length of a
// test or benchmark.
#include <memory>
#include <thread>

#include "http/event_listener.h"

namespace vigil::test_support {

class ServedListener {
 public:
  // Binds 127.0.0.1 on a free port and serves; a bind failure fails the test.
  explicit ServedListener(std::unique_ptr<EventListener> listener);
  // Stops the listener and joins its thread.
  ~ServedListener();
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;

  int port() const { return listener_->port(); }
  EventListener& listener() { return *listener_; }

 private:
  std::unique_ptr<EventListener> listener_;
  std::thread thread_;
};

}  // namespace vigil::test_support
