/*
 * Joins operation, path and strerror text into one message and pairs it with the status code of
 * the same errno.
 */
#include "util/errno_text.h"

#include <cstring>

namespace vigil {

std::string PathErrnoText(std::string_view op, std::string_view path, int e) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(e);
  return text;
}

absl::Status PathErrnoStatus(std::string_view op, std::string_view path, int e) {
  return absl::Status(absl::ErrnoToStatusCode(e), PathErrnoText(op, path, e));
}

}  // namespace vigil
