#pragma once
// The bounds an HTTP listener keeps so that no client, however slow or hostile, can hold
// the listener's threads or memory.
#include <cstddef>

namespace vigil {

struct HttpLimits {
  size_t max_body_bytes = 32u << 20;  // in every framing; more is answered 413
  // Request target and header fields; more is 431. The event listener takes in a head of
  // at most about 1 MiB, whatever this says.
  size_t max_header_bytes = 64u << 10;
  int idle_timeout_seconds = 60;  // a request that stalls this long is dropped
  // A connection with no request in progress is closed after this long (or the idle
  // timeout, if shorter).
  int keep_alive_seconds = 5;
  // The head of a request must be complete this long after the connection opened or the
  // previous reply went out; a client that trickles its head in is closed then.
  int head_timeout_seconds = 10;
  // The whole body must have arrived this long after the head.
  int body_timeout_seconds = 60;
  // Connections held open at once, in all and from one client address. A new connection
  // beyond either bound takes the place of the oldest one that has no request in progress
  // (idle, or still sending its head); when every one is busy with a request the new one
  // is closed. So idle connections, however many, never keep a new client out.
  int max_connections = 1024;
  int max_connections_per_address = 256;
  // Threads that run handlers: started when requests wait, ended after this many idle
  // seconds, so an idle listener costs only its polling thread.
  int worker_threads = 8;
  int worker_idle_seconds = 10;
};

}  // namespace vigil
