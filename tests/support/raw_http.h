#pragma once
// HTTP/1.1 over a plain socket, for tests and benchmarks that must control exactly what
// goes over the wire (pipelining, odd framing, slow or endless bodies).
#include <string>

namespace vigil::test_support {

struct RawReply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  // The value of a header field of the reply (the first one), empty when absent.
  std::string Header(const std::string& name) const;
};

// A request with Host and, when `body` is given, Content-Length.
std::string RawRequest(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& extra_headers = "");

// Reads one reply from `fd`, taking bytes already received from `pending` first and
// leaving there what follows the reply (the start of the next one). The body is read by
// its Content-Length (none without one, or for `head_only`). False when the connection
// ended or failed first.
bool ReadReply(int fd, std::string& pending, RawReply& reply, bool head_only = false);

// Sends all of `data`; false on a failure.
bool SendAll(int fd, const std::string& data);

}  // namespace vigil::test_support
