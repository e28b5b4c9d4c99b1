#pragma once
// The text of a failed file operation, as log lines and errors give it:
// "<op> <path>: <strerror(e)>".
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace vigil {

std::string PathErrnoText(std::string_view op, std::string_view path, int e);
// The same text, with the status code errno `e` maps to.
absl::Status PathErrnoStatus(std::string_view op, std::string_view path, int e);

}  // namespace vigil
