#pragma once
// The transfer access token: a deployment setting kept in the file "transfer.token"
// beside the configuration file, read once at start. It travels in every request the
// agent makes for its own samples and is never written to a log, a statistic or an
// API reply.
#include <absl/status/statusor.h>

#include <string>

namespace vigil {

// "<directory of the configuration file>/transfer.token".
std::string TransferTokenPath(const std::string& configFile);

// Reads the token (surrounding white space removed). Fails with a message that names the
// file but never its content when the file cannot be read, is not a regular file, gives
// any permission to other users, or does not hold 10 decimal digits. A file its group may
// access is accepted with a `warning`.
absl::StatusOr<std::string> LoadTransferToken(const std::string& path, std::string* warning = nullptr);

}  // namespace vigil
