#pragma once
// The parts of an http or https URL that a request needs, and the resolution of a
// redirect's Location against the URL that was asked for.
#include <absl/status/statusor.h>

#include <string>

namespace vigil {

struct HttpUrl {
  std::string scheme;     // "http" or "https", lower case
  std::string authority;  // "host[:port]" as written (IPv6 hosts in brackets)
  std::string target;     // path and query, at least "/"; the fragment is dropped

  // "scheme://authority", what the library's client is made with.
  std::string Origin() const { return scheme + "://" + authority; }
  std::string Text() const { return Origin() + target; }
};

// InvalidArgument, naming the URL, for anything but an absolute http(s) URL with a host.
// Control characters and blanks are refused so that nothing can be smuggled into the
// request line.
absl::StatusOr<HttpUrl> ParseHttpUrl(const std::string& url);

// The URL a Location header points at, seen from `base`: an absolute URL, a
// scheme-relative "//host/path", an absolute path or a path relative to base's directory.
absl::StatusOr<HttpUrl> ResolveLocation(const HttpUrl& base, const std::string& location);

}  // namespace vigil
