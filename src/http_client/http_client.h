#pragma once
// The agent's one way to make an HTTP request of its own: plugin downloads, the address
// probe and the upload mode. One implementation on cpp-httplib's client
// (DefaultHttpClient); tests pass their own HttpClient where they need one.
//
// An https server is verified: its certificate must chain to a trusted CA and name the
// host of the URL.
//
// Every request has a limit on the whole exchange (connecting, redirects, head and body),
// not only on each read, and a bound on the body it takes in: a server that trickles or
// never ends cannot hold the caller longer than the limit or fill its memory.
#include <absl/status/statusor.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vigil {

struct HttpRequest {
  // A `timeout` of kNoLimit puts no limit on the whole exchange; the library still ends a
  // connect, read or write that makes no progress for kStallLimit.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  static constexpr std::chrono::milliseconds kStallLimit = std::chrono::hours(24);

  std::string method = "GET";  // "GET" or "POST"
  // "http://host[:port]/path?query" or "https://...". A URL without a path asks for "/".
  std::string url;
  std::string body;                          // sent with POST
  std::string content_type;                  // of `body`
  std::chrono::milliseconds timeout{5000};   // the whole exchange; <= 0 fails at once
  bool follow_redirects = true;              // at most a few hops, as the library allows
  size_t max_body_bytes = size_t{16} << 20;  // a longer answer body fails the request
  // An https server's certificate must chain to a CA of the system's store, or to one of
  // the PEM certificates here.
  std::string trusted_ca_pem;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when a sink took it
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // The answer of any status; an error when no answer arrived whole within the limit
  // (DeadlineExceeded), the body passed the bound (ResourceExhausted), the URL is not
  // one (InvalidArgument) or the exchange failed (Unavailable). Messages name the URL.
  virtual absl::StatusOr<HttpResponse> Send(const HttpRequest& request) = 0;

  // Like Send, but the body of a 200 answer goes to `sink` piece by piece as it arrives
  // (the response's body stays empty); `sink` returning false ends the exchange with a
  // Cancelled error. The bound applies to the sum of the pieces. A body of another status
  // is not passed to `sink`.
  virtual absl::StatusOr<HttpResponse> Fetch(const HttpRequest& request,
                                             const std::function<bool(std::string_view piece)>& sink) = 0;
};

// The process-wide client.
HttpClient& DefaultHttpClient();

}  // namespace vigil
