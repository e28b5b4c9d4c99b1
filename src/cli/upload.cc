/*
 * Makes one blocking POST of the given text to the local agent and turns the answer into one line
 * on standard output and an exit status.
 */
#include "cli/upload.h"

#include <fmt/format.h>

#include <cstdio>

#include "http_client/http_client.h"

namespace vigil {

int RunUpload(const std::string& data, int64_t port) {
  auto say = [](const std::string& s) {
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  // Only the length is checked here: text under 32 bytes is echoed back with no request sent,
  // while longer malformed JSON still goes out.
  if (data.size() < 32) {
    say("invalid input " + data);
    return 1;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/api/update", port);
  request.body = data;
  request.content_type = "application/json";
  request.timeout = HttpRequest::kNoLimit;  // the upload waits for the agent's answer however long it takes
  request.follow_redirects = false;
  absl::StatusOr<HttpResponse> answer = DefaultHttpClient().Send(request);
  if (!answer.ok()) {
    say("error: " + std::string(answer.status().message()));
    return 1;
  }
  // Redirects are not followed, so a 302 ends as an error, and so does a 204.
  if (answer->status == 200) {
    say("success");
    return 0;
  }
  say("error: " + answer->body);
  return 1;
}

}  // namespace vigil
