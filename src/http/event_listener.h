#pragma once
// An HTTP/1.1 listener on libmicrohttpd. One thread polls every connection (epoll) and
// holds the bounds of HttpLimits on each of them: the head and body deadlines, the header
// and body sizes in every framing, the connection counts. Complete requests run on a
// small pool of handler threads (HandlerPool) while their connection is set aside, and
// their replies go out in request order, also for pipelined requests.
//
// Listeners differ only in address, limits and handler, so the local API and the relay
// listener share this class.
#include <memory>
#include <string>

#include <absl/status/status.h>

#include "http/limits.h"
#include "http/router.h"

namespace vigil {

class EventListener {
 public:
  // `name` names the threads (at most 15 characters are kept).
  EventListener(std::string name, HttpLimits limits, HttpHandler handler);
  // Stop().
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Binds and listens on a numeric address (IPv4 or IPv6); port 0 takes a free port.
  absl::Status Bind(const std::string& host, int port);
  // The bound port (0 before Bind).
  int port() const;

  // Serves on the calling thread until Stop(). An error when polling failed; at once when
  // Stop came first.
  absl::Status Serve();

  // Makes Serve return and waits for it: connections are closed at once, whatever state
  // they are in; a handler still running is waited for. Safe from any thread but a
  // handler's, before Bind or Serve, and more than once.
  void Stop();

  // Makes Serve return an error at its next turn, as when the daemon stops on its own.
  void FailForTest();

  // Handler threads alive now, for tests of the listener's footprint.
  int HandlerThreads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vigil
