/*
 * Binds a listener on the constructing thread and serves it on a second one, so the port is known
 * once construction returns.
 */
#include "support/served_listener.h"

#include <gtest/gtest.h>

namespace vigil::test_support {

ServedListener::ServedListener(std::unique_ptr<EventListener> listener) : listener_(std::move(listener)) {
  absl::Status bound = listener_->Bind("127.0.0.1", 0);
  EXPECT_TRUE(bound.ok()) << bound;
  if (bound.ok()) {
    thread_ = std::thread([this] {
      absl::Status served = listener_->Serve();
      EXPECT_TRUE(served.ok()) << served;
    });
  }
}

ServedListener::~ServedListener() {
  listener_->Stop();
  // After a failed bind no thread was started.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vigil::test_support
