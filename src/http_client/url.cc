/*
 * Splits an http or https URL into scheme, authority and request target, and turns a redirect's
 * Location into such a URL. Each accepted form of Location is first made absolute against the base
 * and then goes through ParseHttpUrl, so redirects meet the same checks as first requests.
 */
#include "http_client/url.h"

#include <absl/status/status.h>

#include <algorithm>
#include <cctype>

namespace vigil {
namespace {

bool HasForbiddenChar(const std::string& s) {
  // The unsigned type keeps bytes from 0x80 up out of the range; as negative chars they would
  // count as control characters.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

absl::Status Invalid(const std::string& url, const std::string& why) {
  return absl::InvalidArgumentError("invalid URL \"" + url + "\": " + why);
}

}  // namespace

absl::StatusOr<HttpUrl> ParseHttpUrl(const std::string& url) {
  if (HasForbiddenChar(url)) return Invalid(url, "blank or control character");
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return Invalid(url, "no scheme");
  HttpUrl out;
  out.scheme = Lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return Invalid(url, "scheme is not http or https");
  const size_t start = sep + 3;
  const size_t end = url.find_first_of("/?#", start);
  out.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (out.authority.find('@') != std::string::npos) return Invalid(url, "user information is not supported");
  if (out.authority.empty() || out.authority[0] == ':') return Invalid(url, "no host");
  std::string rest = end == std::string::npos ? std::string() : url.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (rest.empty() || rest[0] != '/') rest = std::string("/").append(rest);
  out.target = std::move(rest);
  return out;
}

absl::StatusOr<HttpUrl> ResolveLocation(const HttpUrl& base, const std::string& location) {
  if (location.empty()) return Invalid(location, "empty Location");
  if (location.find("://") != std::string::npos && location.find("://") < location.find_first_of("/?#")) {
    return ParseHttpUrl(location);
  }
  // Must precede the single-slash test, which would take "//other/x" for a path on the base host.
  if (location.rfind("//", 0) == 0) return ParseHttpUrl(base.scheme + ":" + location);
  if (location[0] == '/') return ParseHttpUrl(base.Origin() + location);
  // Relative to the directory of the base path (its query left out).
  std::string path = base.target.substr(0, base.target.find('?'));
  // Keeps the last slash: base "/a/b?x=/c" gives "/a/", and "d" becomes "/a/d".
  path.erase(path.rfind('/') + 1);
  return ParseHttpUrl(base.Origin() + path + location);
}

}  // namespace vigil
