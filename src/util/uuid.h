#pragma once
#include <string>

namespace vigil {

// A random (version 4) UUID in the canonical lower-case 36-character form, as used for
// the session id of every request to a server.
std::string NewUUID();

}  // namespace vigil
