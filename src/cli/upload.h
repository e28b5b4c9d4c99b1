#pragma once
// The upload mode: posts a JSON document to the running agent's local API.
#include <string>

namespace vigil {

// Posts `data` to http://127.0.0.1:port/api/update. Writes the outcome to standard
// output and returns the exit status (0 on status 200, 1 otherwise).
int RunUpload(const std::string& data, int64_t port);

}  // namespace vigil
