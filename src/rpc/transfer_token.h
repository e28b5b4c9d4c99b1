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
// file but never its content when the file cannot be read or does not hold 10 decimal
// digits.
absl::StatusOr<std::string> LoadTransferToken(const std::string& path);

}  // namespace vigil
