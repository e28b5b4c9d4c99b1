#pragma once
// Makes sure one script of a plugin is in the plugin directory with the expected digest
// (MD5, or SHA-256 when the expected one has 64 digits: file_digest.h), downloading it
// when it is missing or differs (checkScript, downloadScript).
//
// What can happen to the directory because of a server's answer:
// - only the given name directly inside the directory is read, and only a regular file
//   is taken as the script: a symbolic link or anything else there is replaced, never
//   followed;
// - a download goes to a new temporary file in the directory, is bounded in time and
//   size, and replaces the script (by a rename) only after its digest was found equal to
//   the expected one; a partial, oversized or wrong download is removed and the script
//   that was there stays;
// - the script is made executable (0755) only when its digest is the expected one.
// Callers check that the name is a plain file name first (PlainFileName).
#include <absl/status/status.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "http_client/http_client.h"

namespace vigil {

struct ScriptFetchOptions {
  HttpClient* http = &DefaultHttpClient();
  // The whole download: connecting, redirects and the body.
  std::chrono::milliseconds timeout{5000};
  // A larger script is refused.
  size_t max_bytes = size_t{64} << 20;
  // From an https prefix, the server's certificate must chain to the system's CAs or to
  // one of these PEM certificates.
  std::string trusted_ca_pem;
};

// Whether a directory entry is a download of this process still in progress (its
// temporary file), which the directory clean-up leaves alone. A temporary file left by an
// earlier process of the agent is not, and is cleaned up.
bool IsDownloadInProgress(const std::string& entry);

// checkScript: OK when `dir`/`filename` has the digest `checksum` (exact, lower-case
// hexadecimal comparison), downloading it from `downloadDomainName` + `filename` first
// when it is missing or differs. The error is the one to log after "check script".
absl::Status checkScript(const std::string& downloadDomainName, const std::string& dir, const std::string& filename,
                         const std::string& checksum, const ScriptFetchOptions& options = {});

}  // namespace vigil
