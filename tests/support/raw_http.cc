/*
 * Writes and parses HTTP/1.1 by hand on a blocking socket. ReadReply() finds the end of the head,
 * takes the body's length from it through Header(), and keeps surplus bytes in `pending`, so one
 * buffer has to be passed for the whole life of a connection.
 */
#include "support/raw_http.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>

namespace vigil::test_support {

std::string RawReply::Header(const std::string& name) const {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // The search starts after the status line. The colon must follow the name directly, so
    // "Content" does not match "Content-Length"; case is ignored.
    if (head.size() > pos + name.size() && head[pos + name.size()] == ':' &&
        strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0) {
      size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
      size_t end = head.find("\r\n", pos);
      if (start == std::string::npos || start > end) return "";
      return head.substr(start, end - start);
    }
  }
  return "";
}

std::string RawRequest(const std::string& method, const std::string& target, const std::string& body,
                       const std::string& extra_headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  // A POST without a body still states a length of 0.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

bool ReadReply(int fd, std::string& pending, RawReply& reply, bool head_only) {
  reply = RawReply();
  size_t head_end;
  char buf[16384];
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  // Keeps the last field's line end, which Header() needs to find where its value stops; the erase
  // also drops the blank line.
  reply.head = pending.substr(0, head_end + 2);
  pending.erase(0, head_end + 4);
  // "HTTP/1.1 200" is 12 characters, with the status at offset 9.
  if (reply.head.size() < 12) return false;
  reply.status = std::atoi(reply.head.c_str() + 9);
  size_t length = 0;
  if (!head_only) {
    std::string cl = reply.Header("Content-Length");
    if (!cl.empty()) length = std::strtoul(cl.c_str(), nullptr, 10);
  }
  while (pending.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  reply.body = pending.substr(0, length);
  // With length 5, "helloHTTP/1.1" leaves "HTTP/1.1" for the next call.
  pending.erase(0, length);
  return true;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A closed peer gives an error here instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vigil::test_support
